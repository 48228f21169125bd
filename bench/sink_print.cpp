// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The print module of the benchmark: answers every command at once with success and
// throws the document bytes away. Started without arguments (the filter's probe) it
// exits with $QVBENCH_PROBE_EXIT (44 sends the filter into direct mode).
//   qvpkmodulezdl4r --format=N --output=N --cmd_fd=N --res_fd=N --dat_fd=N
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "bench_io.h"

namespace {

// The command pipe, read in whole pieces: a packet written at once takes one read.
class CommandReader {
public:
  explicit CommandReader(int fd) : fd_(fd) {}
  bool take(void *dst, size_t n) {
    while (end_ - begin_ < n) {
      std::memmove(buf_, buf_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      const ssize_t got = read(fd_, buf_ + end_, sizeof buf_ - end_);
      if (got <= 0)
        return false;
      end_ += static_cast<size_t>(got);
    }
    std::memcpy(dst, buf_ + begin_, n);
    begin_ += n;
    return true;
  }

private:
  int fd_;
  unsigned char buf_[1 << 17];
  size_t begin_ = 0;
  size_t end_ = 0;
};

int option(int argc, char *argv[], std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(name))
      return std::atoi(argv[i] + name.size());
  return -1;
}

} // namespace

int main(int argc, char *argv[]) {
  if (argc == 1) {
    const char *status = std::getenv("QVBENCH_PROBE_EXIT");
    return status != nullptr ? std::atoi(status) : 0;
  }
  CommandReader commands(option(argc, argv, "--cmd_fd="));
  const int res = option(argc, argv, "--res_fd=");
  const int dat = option(argc, argv, "--dat_fd=");
  unsigned char head[4];
  static char payload[65536];
  static unsigned char data[65536];
  while (commands.take(head, sizeof head)) {
    const unsigned code = head[0] | head[1] << 8;
    const size_t len = head[2] | head[3] << 8;
    if (!commands.take(payload, len))
      return 1;
    payload[len > 0 ? len - 1 : 0] = '\0';
    const size_t count = std::min<size_t>(std::strtoul(payload, nullptr, 10), sizeof data);
    if (code == 7 && !bench::read_exact(dat, data, count))
      return 1;
    if (code == 240)
      break;
    const unsigned char reply[6] = {head[0], head[1], 0, 0, 0, 0};
    if (write(res, reply, sizeof reply) != sizeof reply)
      return 1;
  }
  bench::stamp_end();
  return 0;
}
