// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The file: device rule, checked when a printer is added or loaded and walked again when
// a job opens its output: one walk for both, from "/" without following links.
#include "device_policy.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "unique_fd.h"

namespace qvapp {
namespace {

using qv::UniqueFd;

constexpr size_t kMaxBaseBytes = 128; // of the job name in a file name
constexpr size_t kMaxExtBytes = 32;
constexpr int kMaxCreateRounds = 64; // O_EXCL races lost before a job gives up

// The path's components, as the walk takes them; false for "." and "..".
bool components(std::string_view path, std::vector<std::string> &parts) {
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == "..")
      return false;
    if (!part.empty())
      parts.emplace_back(part);
    at = end + 1;
  }
  return true;
}

// What a file: URI names, decoded (so that an escaped ".." is seen as one), and the
// extension its ?ext= option asks for.
struct FileTarget {
  std::vector<std::string> parts;
  std::string path; // for messages
  std::string ext = "prn";
};

bool target_of(std::string_view device_uri, const std::string &root, FileTarget &target, std::string &why) {
  if (root.empty()) {
    why = "file: devices are off; the server allows them in one directory given with "
          "-o file-device-directory=DIR";
    return false;
  }
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  const std::string uri(device_uri);
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, userpass, sizeof userpass, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    why = "bad device URI \"" + uri + "\"";
    return false;
  }
  if (char *options = std::strchr(resource, '?')) {
    *options++ = '\0';
    if (std::strncmp(options, "ext=", 4) == 0 && options[4] != '\0' && std::strchr(options, '/') == nullptr)
      target.ext.assign(options + 4, std::min(std::strlen(options + 4), kMaxExtBytes));
  }
  target.path = resource;
  std::vector<std::string> root_parts;
  components(root, root_parts);
  if (resource[0] != '/' || !components(resource, target.parts) || target.parts.size() < root_parts.size() ||
      target.parts.empty() || !std::equal(root_parts.begin(), root_parts.end(), target.parts.begin())) {
    why = std::string("the file device \"") + resource + "\" is not in " + root;
    return false;
  }
  return true;
}

// Opens the directory that holds the target's last component, from "/" one directory at a
// time without following links, and says what that component is (not following it either).
bool walk(const FileTarget &target, UniqueFd &parent, struct stat &info, std::string &why) {
  parent.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path;
  for (size_t i = 0; parent && i + 1 < target.parts.size(); ++i) {
    path += "/" + target.parts[i];
    parent.reset(openat(parent.get(), target.parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!parent) {
    why = "the file device path \"" + path + "\" is missing, no directory or a symbolic link";
    return false;
  }
  path += "/" + target.parts.back();
  if (fstatat(parent.get(), target.parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode)) {
    why = "the file device path \"" + path + "\" is missing or a symbolic link";
    return false;
  }
  if (!S_ISDIR(info.st_mode) && !S_ISCHR(info.st_mode)) {
    why = "the file device \"" + path + "\" is an existing file; it must name a directory (one new file "
          "per job) or a device";
    return false;
  }
  return true;
}

// A file name made of the job's name: bytes that have no place in one become '_'.
std::string clean_name(std::string_view text, size_t max_bytes, std::string_view fallback) {
  std::string out(text.substr(0, std::min(text.size(), max_bytes)));
  for (char &c : out)
    if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7f || c == '/')
      c = '_';
  return out.empty() ? std::string(fallback) : out;
}

std::string numbered(const std::string &base, uint64_t n, const std::string &ext) {
  return n == 1 ? base + "." + ext : base + "-" + std::to_string(n) + "." + ext;
}

bool taken(int dir, const std::string &name) {
  struct stat info {};
  return fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// A new file in the directory: the job's name if free, else the first free number after
// the highest taken one, found by doubling and then halving (names of one job name are
// numbered without gaps unless someone removed some, and O_EXCL settles any doubt).
int create_new_file(int dir, const std::string &base, const std::string &ext, const std::string &shown,
                    std::string &why) {
  uint64_t n = 1;
  for (int round = 0; round < kMaxCreateRounds; ++round) {
    const int fd = openat(dir, numbered(base, n, ext).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0640);
    if (fd >= 0)
      return fd;
    if (errno != EEXIST) {
      why = "cannot create a file in \"" + shown + "\": " + std::strerror(errno);
      return -1;
    }
    uint64_t low = n, high = n * 2;
    while (high < (UINT64_C(1) << 62) && taken(dir, numbered(base, high, ext))) {
      low = high;
      high *= 2;
    }
    while (high - low > 1) {
      const uint64_t mid = low + (high - low) / 2;
      if (taken(dir, numbered(base, mid, ext)))
        low = mid;
      else
        high = mid;
    }
    n = high;
  }
  why = "no free file name for the job in \"" + shown + "\"";
  return -1;
}

} // namespace

bool file_device_root(const std::string &path, std::string &resolved, std::string &why) {
  if (path.empty() || path[0] != '/') {
    why = "the file device directory \"" + path + "\" is no absolute path";
    return false;
  }
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  struct stat info {};
  if (!real || stat(real.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    why = "the file device directory \"" + path + "\" is no directory";
    return false;
  }
  resolved = real.get();
  return true;
}

bool device_allowed(std::string_view device_uri, const std::string &root, std::string &why) {
  if (device_uri.size() < 5 || strncasecmp(device_uri.data(), "file:", 5) != 0)
    return true;
  FileTarget target;
  UniqueFd parent;
  struct stat info {};
  return target_of(device_uri, root, target, why) && walk(target, parent, info, why);
}

int open_file_output(std::string_view device_uri, const std::string &root, std::string_view job_name,
                     std::string &why) {
  FileTarget target;
  UniqueFd parent;
  struct stat info {};
  if (!target_of(device_uri, root, target, why) || !walk(target, parent, info, why))
    return -1;
  const char *last = target.parts.back().c_str();
  if (S_ISCHR(info.st_mode)) {
    const int fd = openat(parent.get(), last, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      why = "cannot open \"" + target.path + "\": " + std::strerror(errno);
    return fd;
  }
  const UniqueFd dir(openat(parent.get(), last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    why = "the file device path \"" + target.path + "\" is missing or a symbolic link";
    return -1;
  }
  return create_new_file(dir.get(), clean_name(job_name, kMaxBaseBytes, "job"),
                         clean_name(target.ext, kMaxExtBytes, "prn"), target.path, why);
}

} // namespace qvapp
