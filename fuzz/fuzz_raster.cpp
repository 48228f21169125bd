// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Fuzz target: arbitrary bytes as the raster stream of a whole job, through the page
// loop and the band fitter, with the module's command pipe a memory file and its data
// pipe /dev/null. The commands must stay well framed whatever the stream holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "pipe_io.h"
#include "qvrastdrv.h"
#include "unique_fd.h"

// A megabyte holds hundreds of page headers; longer streams add only pixels.
constexpr size_t kMaxInput = 1 << 20;
constexpr size_t kMaxInfo = 1023;

namespace {

std::string contents(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Command 1 once and first, bands with their info text, 3 last; nothing else.
void check_commands(const std::string &cmds, int started) {
  size_t at = 0;
  int count = 0;
  unsigned last = 0;
  while (at < cmds.size()) {
    if (cmds.size() - at < 4)
      std::abort();
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(cmds[at + k]); };
    const unsigned code = byte(0) | byte(1) << 8;
    const size_t len = byte(2) | byte(3) << 8;
    if (cmds.size() - at - 4 < len)
      std::abort();
    const std::string_view payload(cmds.data() + at + 4, len);
    const bool ok = (code == 1 && count == 0 && len > 1 && payload.back() == '\0') ||
                    (code == 2 && count > 0 && len > 1 && len <= kMaxInfo + 1 &&
                     payload.find('\0') == len - 1 && payload.starts_with("cupsWidth=")) ||
                    (code == 4 && len == 0) || (code == 3 && len == 0 && at + 4 == cmds.size());
    if (!ok)
      std::abort();
    last = code;
    ++count;
    at += 4 + len;
  }
  if ((started != 0) != (count > 0) || (started != 0 && last != 3))
    std::abort();
}

} // namespace

// libcups sizes its line buffer by the header before the filter sees it: a
// compressed stream may announce lines of 4 GB, taken from the heap as untouched
// (and so unbacked) memory. Only single allocations beyond that count as findings;
// what the filter itself holds is still bounded by the resident-memory limit.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  static std::vector<char *> args(*argv, *argv + *argc);
  static char malloc_limit[] = "-malloc_limit_mb=8192";
  args.insert(args.begin() + 1, malloc_limit);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput)
    return 0;
  static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const qv::UniqueFd input(memfd_create("raster", MFD_CLOEXEC));
  const qv::UniqueFd commands(memfd_create("commands", MFD_CLOEXEC));
  if (sink < 0 || !input || !commands ||
      qv_write_pipe(input.get(), data, static_cast<int>(size)) != 0 ||
      lseek(input.get(), 0, SEEK_SET) != 0)
    return 0;
  qvband::ChannelSink module(RasterChannel{commands.get(), sink});
  RasterJobOutcome outcome;
  const int result = qvrastSendJob(input.get(), module, /*messages_fd*/ -1, &outcome);
  const int started = outcome.started;
  if ((result != 0 && result != -1) || (started != 0 && started != 1))
    std::abort();
  check_commands(contents(commands.get()), started);
  return 0;
}
