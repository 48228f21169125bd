// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The qvrastdrv program as the spooler starts it: job user title copies options [file].
// Its exit status is 0, or 255 when the job failed, with one "ERROR:" line on standard
// error for each failure; every page sent whole is a "PAGE:" line there.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "error_line.h"
#include "pipe_io.h"
#include "process_start.h"
#include "qvrastdrv.h"
#include "unique_fd.h"

namespace {

// The rest of a job that has failed is read and dropped: the filters before this one
// finish their work instead of meeting a closed pipe, and the "ERROR:" line that follows
// is the last word on the job, the one the spooler shows. A SIGTERM ends it.
void drain(int fd) {
  char buf[65536];
  while (g_sigterm_received == 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd ready{fd, POLLIN, 0};
      poll(&ready, 1, -1);
      continue;
    }
    if (n == 0 || errno != EINTR)
      return;
  }
}

} // namespace

// The module's two pipes once it runs, for the SIGTERM handler.
static volatile sig_atomic_t g_module_fds[2] = {-1, -1};

// sigterm_handler, and the module's pipes made non-blocking (fcntl is safe in a signal
// handler), so that a write blocked in a module that has stopped reading ends.
static void on_sigterm(int signum) {
  const int saved_errno = errno;
  sigterm_handler(signum);
  for (const int fd : g_module_fds)
    if (fd >= 0)
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  errno = saved_errno;
}

int main(int argc, char *argv[]) {
  // Before anything is opened: no pipe of the module may land on a closed standard
  // descriptor, and an inherited SIGCHLD "ignore" would take the module's status away.
  if (const char *failed = qv::prepare_filter_process()) {
    qv::error_line("%s", failed);
    return 255;
  }
  if (argc != 6 && argc != 7) {
    qv::error_line("usage: qvrastdrv job-id user title copies options [file]");
    return 255;
  }
  qv::UniqueFd file;
  if (argc == 7) {
    // The module inherits the standard descriptors only, not the job's file.
    file.reset(open(argv[6], O_RDONLY | O_CLOEXEC));
    if (!file) {
      qv::error_line("cannot open the raster file %s: %s", argv[6], std::strerror(errno));
      return 255;
    }
  }
  const int input = argc == 7 ? file.get() : 0;

  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // a SIGTERM must end a blocked read, write or the final wait
  sigaction(SIGTERM, &action, nullptr);

  qvrasterproc::RasterModule module;
  if (module.start(argv[5], argv[2], argv[3]) != 0) {
    drain(input);
    qv::error_line("%s", module.error());
    return 255;
  }
  // A cancelled job must not wait for a module that has stopped reading: the SIGTERM
  // turns the module's pipes non-blocking, and from then on a full pipe is waited for
  // only within the module's grace. Until then a band is one blocking write.
  g_module_fds[0] = module.channel().cmd_fd;
  g_module_fds[1] = module.channel().dat_fd;
  if (g_sigterm_received != 0)
    on_sigterm(SIGTERM);
  qv_pipe_stop_waiting_on(&g_sigterm_received);
  qvband::ChannelSink sink(module.channel());
  RasterJobOutcome outcome;
  const int result = qvrastSendJob(input, sink, /*messages_fd*/ 2, &outcome);
  // A module that never got command 1 waits for a command that will not come, and one
  // whose band was cut short by a failed write waits for band bytes that will not come:
  // the end of its pipes tells it the job is over. After a job that went through, the
  // pipes stay open until the module has ended by itself.
  if (outcome.started == 0 || result != 0)
    module.close_pipes();
  module.wait(&g_sigterm_received);
  // A crash is the failure to name, also where it made a send fail; a cancelled job's
  // module may have been ended with it.
  if ((module.crash_signal() != 0 && g_sigterm_received == 0) || result != 0)
    drain(input);
  if (module.crash_signal() != 0 && g_sigterm_received == 0) {
    const int sig = module.crash_signal();
    qv::error_line("raster module %s was killed by signal %d (%s)", qvrasterproc::RasterModule::path(), sig,
                strsignal(sig));
    return 255;
  }
  if (result != 0) {
    qv::error_line("%s", outcome.error);
    return 255;
  }
  return 0;
}
