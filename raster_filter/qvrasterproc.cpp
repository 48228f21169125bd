// qvrasterproc: the raster module as a child process joined to the filter by a command
// pipe and a data pipe, both written by the filter and read by the module alone.
#include "qvrasterproc.h"

#include <cstdio>
#include <initializer_list>
#include <unistd.h>

#include "pipe_io.h"
#include "qv_config.h"

namespace {

constexpr const char kModulePath[] = QV_MODULE_DIR "/" "qvrsdrvzdl4";

// Runs in the child: nothing but closing, formatting and exec, and never a return into
// the filter's own code.
[[noreturn]] void exec_module(int cmd_read, int dat_read, char *const argv[]) {
  char cmd_text[32];
  char dat_text[32];
  std::snprintf(cmd_text, sizeof cmd_text, "%d", cmd_read);
  std::snprintf(dat_text, sizeof dat_text, "%d", dat_read);
  char path[sizeof kModulePath];
  std::snprintf(path, sizeof path, "%s", kModulePath);
  char *const module_argv[] = {path, cmd_text, dat_text, argv[5], argv[2], argv[3], nullptr};
  execv(path, module_argv);
  _exit(1);
}

} // namespace

int qvprocCreateProcess(int32_t *pid, RasterChannel *channel, char *const argv[]) {
  int cmd[2] = {-1, -1};
  int dat[2] = {-1, -1};
  const bool cmd_ok = pipe(cmd) == 0;
  const bool dat_ok = pipe(dat) == 0;
  if (!cmd_ok || !dat_ok) {
    // Nothing is started, so the one pipe that was made has no use.
    for (int fd : {cmd[0], cmd[1], dat[0], dat[1]})
      if (fd >= 0)
        close(fd);
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(cmd[1]);
    close(dat[1]);
    exec_module(cmd[0], dat[0], argv);
  }
  close(cmd[0]);
  close(dat[0]);
  *pid = child < 0 ? -1 : child;
  channel->cmd_fd = cmd[1];
  channel->dat_fd = dat[1];
  return child < 0 ? -1 : 0;
}

int qvprocWriteCommand(RasterChannel channel, uint16_t code, const void *payload, int len) {
  return qv_write_packet(channel.cmd_fd, code, payload, len);
}

int qvprocWriteData(RasterChannel channel, const void *data, int len) {
  return qv_write_pipe(channel.dat_fd, data, len);
}
