// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The few pipe and start-up steps that the benchmark's floors and modules share.
#ifndef QV_BENCH_IO_H
#define QV_BENCH_IO_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <cups/cups.h>

namespace bench {

// Writes all n bytes; a failed write ends the process, which fails the benchmark run.
inline void write_all(int fd, const void *data, size_t n) {
  auto *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put <= 0)
      _exit(1);
    p += put;
    n -= static_cast<size_t>(put);
  }
}

// Reads exactly n bytes; false at end of file or on an error.
inline bool read_exact(int fd, void *dst, size_t n) {
  auto *p = static_cast<unsigned char *>(dst);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// What every CUPS filter does before its job: the command line checked, the options
// parsed with libcups (loading it is part of every filter's cost), the input opened.
// The input descriptor (standard input without a file), or -1.
inline int filter_input(int argc, char *argv[]) {
  if (argc != 6 && argc != 7)
    return -1;
  cups_option_t *options = nullptr;
  cupsFreeOptions(cupsParseOptions(argv[5], 0, &options), options);
  return argc == 7 ? open(argv[6], O_RDONLY) : 0;
}

// A job through the Printer Application ends where no process of the benchmark can see
// it: the module writes the moment it has taken the last of a job (CLOCK_MONOTONIC, in
// nanoseconds) into the file $QVBENCH_END_STAMP names, and every run is timed to it.
inline void stamp_end() {
  const char *path = std::getenv("QVBENCH_END_STAMP");
  if (path == nullptr)
    return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    _exit(1);
  write_all(fd, text, static_cast<size_t>(len));
  close(fd);
}

} // namespace bench

#endif
