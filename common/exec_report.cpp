// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The exec report: a failed exec's error number, sent from child to parent, and what it
// tells an administrator.
#include "exec_report.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qv {

const char *exec_fault(int error, const char *path) noexcept {
  switch (error) {
  case ENOENT:
  case ENOTDIR:
    return access(path, F_OK) != 0 ? "not found" : "not executable";
  case EACCES:
  case EPERM:
  case ENOEXEC:
    return "not executable";
  default:
    return std::strerror(error);
  }
}

bool ExecReport::open() noexcept { return open_pipe(read_end_, write_end_); }

void ExecReport::send(int error) const noexcept {
  if (write_end_ && write(write_end_.get(), &error, sizeof error) < 0) {
    // the reason stays unknown
  }
}

int ExecReport::receive() noexcept {
  write_end_.reset();
  if (!read_end_)
    return 0;
  int error = 0;
  size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = read(read_end_.get(), reinterpret_cast<char *>(&error) + got, sizeof error - got);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n == 0 || errno != EINTR)
      break;
  }
  read_end_.reset();
  if (got != sizeof error)
    return 0;
  return error != 0 ? error : ENOEXEC;
}

} // namespace qv
