// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// UniqueFd: owns one file descriptor and closes it when it goes out of scope; open_pipe
// makes a pipe whose two ends are owned so.
#ifndef QV_UNIQUE_FD_H
#define QV_UNIQUE_FD_H

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace qv {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// Both ends close-on-exec from the start: in a process that starts children from several
// threads, an end that reached another child would keep the pipe open for as long as that
// child lives. False (errno set, the ends untouched) when no pipe can be had.
inline bool open_pipe(UniqueFd &read_end, UniqueFd &write_end) noexcept {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

} // namespace qv

#endif
