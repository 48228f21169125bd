// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The raster module of the benchmark: reads every command and band and throws them
// away, so that a run measures the sender alone.
//   qvrsdrvzdl4 CMD_FD DATA_FD OPTIONS USER TITLE
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bench_io.h"

namespace {

unsigned char g_chunk[1 << 20];


bool skip(int fd, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, g_chunk, std::min(n, sizeof g_chunk));
    if (got <= 0)
      return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// bandheight × cupsBytesPerLine of a band info string.
size_t band_bytes(const char *info) {
  const char *bpl = std::strstr(info, "cupsBytesPerLine=");
  const char *height = std::strstr(info, "bandheight=");
  if (bpl == nullptr || height == nullptr)
    return 0;
  return std::strtoull(bpl + 17, nullptr, 10) * std::strtoull(height + 11, nullptr, 10);
}

} // namespace

int main(int argc, char *argv[]) {
  if (argc < 3)
    return 2;
  const int cmd = std::atoi(argv[1]);
  const int dat = std::atoi(argv[2]);
  unsigned char head[4];
  char payload[65536];
  while (bench::read_exact(cmd, head, sizeof head)) {
    const unsigned code = head[0] | head[1] << 8;
    const size_t len = head[2] | head[3] << 8;
    if (!bench::read_exact(cmd, payload, len))
      return 1;
    payload[len > 0 ? len - 1 : 0] = '\0';
    if (code == 2 && !skip(dat, band_bytes(payload)))
      return 1;
    if (code == 3)
      break;
  }
  bench::stamp_end();
  return 0;
}
