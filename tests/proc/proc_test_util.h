// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Helpers of the module process and exchange tests: pipes, temporary folders,
// descriptor counts and the reference modules' transcripts.
#ifndef QV_PROC_TEST_UTIL_H
#define QV_PROC_TEST_UTIL_H

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "unique_fd.h"
#include "temp_dir.h"

namespace proctest {

struct Pipe {
  qv::UniqueFd read_end;
  qv::UniqueFd write_end;
  Pipe() {
    int fds[2] = {-1, -1};
    if (pipe(fds) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
};

// Everything the pipe holds until its writers are gone.
inline std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

using qvtest::TempDir;

// An environment variable for the length of one scope (the modules read their knobs).
class EnvVar {
public:
  EnvVar(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

private:
  const char *name_;
};

inline int count_open_fds() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      ++count;
  closedir(dir);
  return count - 1; // the directory's own descriptor
}

// True when this process has no child left, reaped or not.
inline bool no_children_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

inline std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The transcript's escaping: printable ASCII but backslash as is, everything else \xHH.
inline std::string escape(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += c == '\\' ? std::string("\\\\") : (c > 0x20 && c < 0x7f) ? std::string(1, ch) : hex;
  }
  return out.empty() ? "-" : out;
}

} // namespace proctest

#endif
