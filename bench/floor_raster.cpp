// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The raster floor: the least a raster filter can do with a raster job. Every page
// header and every 256-line band through libcupsimage (one read per band), each band
// behind its command packet into the two pipes of the benchmark's raster module, whose
// data pipe gets the size the filter gives its own.
//   floor_raster RASTER
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <cups/raster.h>

#include "bench_io.h"
#include "qv_config.h"

namespace {


// A command packet; a null text is no payload.
void packet(int fd, unsigned code, const char *text) {
  unsigned char frame[4 + 1024];
  const size_t len = text == nullptr ? 0 : std::strlen(text) + 1;
  const unsigned char head[4] = {static_cast<unsigned char>(code), 0, static_cast<unsigned char>(len),
                                 static_cast<unsigned char>(len >> 8)};
  std::memcpy(frame, head, 4);
  if (len > 0)
    std::memcpy(frame + 4, text, len);
  bench::write_all(fd, frame, 4 + len);
}

// As the filter sizes its data pipe: 1 MiB, or the largest smaller size allowed.
void enlarge_pipe(int fd) {
  for (int size = 1 << 20; size > 1 << 16; size /= 2)
    if (fcntl(fd, F_SETPIPE_SZ, size) >= 0)
      return;
}

} // namespace

int main(int argc, char *argv[]) {
  if (argc != 2)
    return 2;
  int cmd[2], dat[2];
  if (pipe(cmd) != 0 || pipe(dat) != 0)
    return 1;
  enlarge_pipe(dat[1]);
  const pid_t sink = fork();
  if (sink == 0) {
    char c[16], d[16];
    std::snprintf(c, sizeof c, "%d", cmd[0]);
    std::snprintf(d, sizeof d, "%d", dat[0]);
    close(cmd[1]);
    close(dat[1]);
    execl(QV_MODULE_DIR "/qvrsdrvzdl4", "qvrsdrvzdl4", c, d, "", "", "", nullptr);
    _exit(127);
  }
  close(cmd[0]);
  close(dat[0]);
  const int in = open(argv[1], O_RDONLY);
  cups_raster_t *ras = cupsRasterOpen(in, CUPS_RASTER_READ);
  cups_page_header2_t page;
  std::vector<unsigned char> band;
  bool started = false;
  while (ras != nullptr && cupsRasterReadHeader2(ras, &page) != 0) {
    band.resize(256 * size_t{page.cupsBytesPerLine});
    if (!started)
      packet(cmd[1], 1, "1");
    started = true;
    const unsigned bands = (page.cupsHeight + 255) / 256;
    for (unsigned i = 0; i < bands; ++i) {
      const unsigned lines = std::min(256u, page.cupsHeight - 256 * i);
      const unsigned bytes = lines * page.cupsBytesPerLine;
      cupsRasterReadPixels(ras, band.data(), bytes);
      char info[1024];
      std::snprintf(info, sizeof info,
                    "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%u;totalBandNum=%u;nowBandPos=%u;bandheight=%u",
                    page.cupsWidth, page.cupsHeight, page.cupsBytesPerLine, bands, i, lines);
      packet(cmd[1], 2, info);
      bench::write_all(dat[1], band.data(), bytes);
    }
  }
  packet(cmd[1], 3, nullptr);
  waitpid(sink, nullptr, 0);
  return 0;
}
