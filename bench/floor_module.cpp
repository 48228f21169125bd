// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The document floor in module mode: the least a CUPS filter can do to hand a document
// to a print module in 4096-byte blocks. Its options parsed with libcups (which every
// filter loads), then per block one 9-byte command packet, the block on the data pipe,
// and a wait for the 6-byte answer.
//   qvbench_floor_module job user title copies options [file]
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_io.h"
#include "qv_config.h"

namespace {

int g_cmd, g_res, g_dat;

void exchange(unsigned code, const unsigned char *data, size_t n) {
  unsigned char packet[4 + 8] = {static_cast<unsigned char>(code), 0, 0, 0};
  size_t len = 0;
  if (code == 7) {
    const std::string count = std::to_string(n);
    len = count.size() + 1;
    std::memcpy(packet + 4, count.c_str(), len);
    packet[2] = static_cast<unsigned char>(len);
  }
  bench::write_all(g_cmd, packet, 4 + len);
  if (code == 240)
    return;
  bench::write_all(g_dat, data, n);
  unsigned char answer[6];
  if (!bench::read_exact(g_res, answer, sizeof answer))
    _exit(1);
}

} // namespace

int main(int argc, char *argv[]) {
  const int in = bench::filter_input(argc, argv);
  int cmd[2], res[2], dat[2];
  if (in < 0 || pipe(cmd) != 0 || pipe(res) != 0 || pipe(dat) != 0)
    return 1;
  const pid_t module = fork();
  if (module == 0) {
    const std::string args[] = {"--format=3", "--output=1", "--cmd_fd=" + std::to_string(cmd[0]),
                                "--res_fd=" + std::to_string(res[1]), "--dat_fd=" + std::to_string(dat[0])};
    execl(QV_MODULE_DIR "/qvpkmodulezdl4r", QV_MODULE_DIR "/qvpkmodulezdl4r", args[0].c_str(),
          args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(), nullptr);
    _exit(127);
  }
  close(cmd[0]);
  close(res[1]);
  close(dat[0]);
  g_cmd = cmd[1];
  g_res = res[0];
  g_dat = dat[1];
  static unsigned char buf[65536];
  size_t held = 0;
  for (ssize_t n; (n = read(in, buf + held, sizeof buf - held)) > 0;) {
    held += static_cast<size_t>(n);
    size_t at = 0;
    for (; held - at >= 4096; at += 4096)
      exchange(7, buf + at, 4096);
    std::memmove(buf, buf + at, held - at);
    held -= at;
  }
  if (held > 0)
    exchange(7, buf, held);
  exchange(240, nullptr, 0);
  waitpid(module, nullptr, 0);
  return 0;
}
