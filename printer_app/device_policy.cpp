// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The file: device rule, checked when a printer is added or loaded. The device layer
// follows the same path again at every job without following symbolic links, so a link
// made later cannot lead a job out of the directory either.
#include "device_policy.h"

#include <cups/cups.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace qvapp {
namespace {

// The path's components, as the device layer walks them; false for "." and "..".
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
  if (root.empty()) {
    why = "file: devices are off; the server allows them in one directory given with "
          "-o file-device-directory=DIR";
    return false;
  }
  // Decoded as the device layer decodes it, so that an escaped ".." is seen as one.
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  const std::string uri(device_uri);
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, userpass, sizeof userpass, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    why = "bad device URI \"" + uri + "\"";
    return false;
  }
  if (char *options = std::strchr(resource, '?'))
    *options = '\0';

  std::vector<std::string> root_parts, parts;
  components(root, root_parts);
  if (resource[0] != '/' || !components(resource, parts) || parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    why = std::string("the file device \"") + resource + "\" is not in " + root;
    return false;
  }
  std::string path = root;
  struct stat info {};
  for (size_t i = root_parts.size(); i < parts.size(); ++i) {
    path += "/" + parts[i];
    if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) ||
        (i + 1 < parts.size() && !S_ISDIR(info.st_mode))) {
      why = "the file device path \"" + path + "\" is missing or a symbolic link";
      return false;
    }
  }
  if (parts.size() == root_parts.size() && stat(path.c_str(), &info) != 0) {
    why = "the file device directory " + root + " is gone";
    return false;
  }
  if (!S_ISDIR(info.st_mode) && !S_ISCHR(info.st_mode)) {
    why = "the file device \"" + path + "\" is an existing file; it must name a directory (one new file "
          "per job) or a device";
    return false;
  }
  return true;
}

} // namespace qvapp
