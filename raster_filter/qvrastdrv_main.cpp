// The qvrastdrv program as the spooler starts it: job user title copies options [file].
// It prints nothing; its exit status is 0, or 255 when the job failed.
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

#include "qvrastdrv.h"
#include "unique_fd.h"

int main(int argc, char *argv[]) {
  if (argc != 6 && argc != 7)
    return 255;
  qv::UniqueFd file;
  if (argc == 7) {
    // The module inherits the standard descriptors only, not the job's file.
    file.reset(open(argv[6], O_RDONLY | O_CLOEXEC));
    if (!file)
      return 255;
  }
  const int input = argc == 7 ? file.get() : 0;

  struct sigaction action {};
  action.sa_handler = sigterm_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // a SIGTERM must end a blocked write or the final wait
  sigaction(SIGTERM, &action, nullptr);

  int32_t pid = 0;
  RasterChannel channel{-1, -1};
  const int launched = qvprocCreateProcess(&pid, &channel, argv);
  qv::UniqueFd cmd_pipe(channel.cmd_fd);
  qv::UniqueFd dat_pipe(channel.dat_fd);
  if (launched != 0)
    return 255;

  int started = 0;
  const int result = qvrastRunJob(input, channel, &started);
  // A module that never got command 1 waits for a command that will not come, and one
  // whose band was cut short by a failed write waits for band bytes that will not come:
  // the end of its pipes tells it the job is over. After a job that went through, the
  // pipes stay open until the module has ended by itself.
  if (started == 0 || result != 0) {
    cmd_pipe.reset();
    dat_pipe.reset();
  }
  if (pid > 0)
    waitpid(pid, nullptr, 0);
  return result == 0 ? 0 : 255;
}
