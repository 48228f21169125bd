// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvrasterproc: starts the raster module with its command and data pipes, writes command
// packets and band bytes into them, and waits for the module's end. Nothing ever comes
// back from the module but its exit status.
#ifndef QV_QVRASTERPROC_H
#define QV_QVRASTERPROC_H

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

#include "child_stdio.h"

struct RasterChannel {
  int32_t cmd_fd; // command pipe, write end
  int32_t dat_fd; // data pipe, write end
};

// One command packet on the command pipe: 0 or -1.
int qvrastWriteCommand(RasterChannel channel, uint16_t code, const void *payload, int len);
// Raw band bytes gathered from `count` pieces (at most IOV_MAX) on the data pipe, in
// order: 0 or -1. The pieces are advanced in place when the pipe takes them in parts.
int qvrastWriteDataV(RasterChannel channel, struct iovec *parts, int count);

namespace qvrasterproc {

// The raster module as one child process, owned: started once, waited for once, and
// never left running (the destructor ends a module still there as wait does after a
// stop, and the module gets SIGKILL when the thread that started it ends first).
class RasterModule {
public:
  RasterModule() = default;
  ~RasterModule();
  RasterModule(const RasterModule &) = delete;
  RasterModule &operator=(const RasterModule &) = delete;

  // The module's full path.
  static const char *path() noexcept;

  // Starts the module with the job's options, user and title as its arguments 3 to 5,
  // and its standard descriptors from `stdio` (by default the process's own).
  // Returns 0 once the module program runs (its exec succeeded), or -1 with error():
  // "raster module PATH cannot be run: not found" (or "not executable", or the system's
  // reason) when it cannot be executed, "cannot start the raster module PATH: REASON"
  // when no pipe or process could be made.
  int start(const char *options, const char *user, const char *title, int output_fd = -1) noexcept;
  // start with all three standard descriptors chosen (-1 in `stdio` keeps the process's
  // own): a server's are no printer's and no job's log.
  int start(const char *options, const char *user, const char *title, const qv::ChildStdio &stdio) noexcept;
  RasterChannel channel() const noexcept { return channel_; }
  pid_t pid() const noexcept { return pid_; }

  // Closes both write ends: the module reads end of file where it waits for more.
  void close_pipes() noexcept;

  // Waits until the module has ended and reaps it. Once *stop_flag is set (a SIGTERM),
  // before the wait or while it lasts, the module gets the grace of qv::end_module, then
  // is killed. 0 once reaped (also when nothing was started), -1 when waiting failed.
  int wait(const volatile sig_atomic_t *stop_flag) noexcept;

  // After wait: the signal that ended the module where this side did not send one (a
  // crash), or 0.
  int crash_signal() const noexcept { return crash_signal_; }
  const char *error() const noexcept { return error_; }

private:
  // The grace (what writes after a stop left of it), SIGKILL when it runs out, and the
  // reaping.
  void end() noexcept;

  pid_t pid_ = -1;
  RasterChannel channel_{-1, -1};
  int crash_signal_ = 0;
  char error_[512] = "";
};

} // namespace qvrasterproc

#endif
