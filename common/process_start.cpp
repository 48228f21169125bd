// The start-up checks every filter runs first.
#include "process_start.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

int prepare_filter_process() noexcept {
  int result = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    // open takes the lowest free descriptor, which is this one: the lower ones are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0)
        close(opened);
      result = -1;
    }
  }

  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGCHLD, &action, nullptr) != 0)
    result = -1;

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  if (sigprocmask(SIG_UNBLOCK, &wanted, nullptr) != 0)
    result = -1;
  return result;
}

} // namespace qv
