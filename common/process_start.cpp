// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The start-up checks every filter runs first.
#include "process_start.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

const char *prepare_filter_process() noexcept {
  const char *failed = nullptr;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    // open takes the lowest free descriptor, which is this one: the lower ones are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0)
        close(opened);
      failed = "cannot fill the closed standard descriptors with /dev/null";
    }
  }

  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGCHLD, &action, nullptr) != 0 && failed == nullptr)
    failed = "cannot restore the default disposition of SIGCHLD";

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  if (sigprocmask(SIG_UNBLOCK, &wanted, nullptr) != 0 && failed == nullptr)
    failed = "cannot unblock SIGTERM and SIGCHLD";
  return failed;
}

} // namespace qv
