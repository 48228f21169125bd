// qvrasterproc: the raster module as a child process joined to the filter by a command
// pipe and a data pipe, both written by the filter and read by the module alone.
#include "qvrasterproc.h"

#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "child_stdio.h"
#include "pipe_io.h"
#include "qv_config.h"

namespace {

constexpr const char kModulePath[] = QV_MODULE_DIR "/" "qvrsdrvzdl4";
// A band is megabytes; the default 64 KiB data pipe makes the filter and the module take
// turns hundreds of times per band. 1 MiB is the most an unprivileged user may ask for
// by default (/proc/sys/fs/pipe-max-size), and the spooler runs the filter as one.
constexpr int kDataPipeSize = 1 << 20;
constexpr int kDefaultPipeSize = 1 << 16;

// Where a size is refused (a lower limit, a user already over the pipe quota), the
// next smaller one is tried, down to the default.
void enlarge_pipe(int fd) {
  for (int size = kDataPipeSize; size > kDefaultPipeSize; size /= 2)
    if (fcntl(fd, F_SETPIPE_SZ, size) >= 0)
      return;
}

// Runs in the child: nothing but closing, putting descriptors in place and exec, and
// never a return into the filter's own code. The texts were formatted before the fork: a
// server forks from one of several threads, and the child may then take no lock.
[[noreturn]] void exec_module(char *const module_argv[], int cmd_read, int dat_read, const qv::ChildStdio &stdio) {
  qv::apply_child_stdio(stdio);
  qv::keep_across_exec(cmd_read);
  qv::keep_across_exec(dat_read);
  execv(module_argv[0], module_argv);
  _exit(1);
}

} // namespace

const char *qvprocRasterModulePath() { return kModulePath; }

int qvprocCreateProcess(int32_t *pid, RasterChannel *channel, char *const argv[]) {
  return qvprocCreateRasterModule(pid, channel, argv[5], argv[2], argv[3], {});
}

// The pipes are close-on-exec from the start, so that no other module started meanwhile
// by another thread holds an end of them; the module's own ends are opened up in its
// child alone.
int qvprocCreateRasterModule(int32_t *pid, RasterChannel *channel, const char *options, const char *user,
                             const char *title, const qv::ChildStdio &stdio) {
  int cmd[2] = {-1, -1};
  int dat[2] = {-1, -1};
  const bool cmd_ok = pipe2(cmd, O_CLOEXEC) == 0;
  const bool dat_ok = pipe2(dat, O_CLOEXEC) == 0;
  if (!cmd_ok || !dat_ok) {
    // Nothing is started, so the one pipe that was made has no use.
    for (int fd : {cmd[0], cmd[1], dat[0], dat[1]})
      if (fd >= 0)
        close(fd);
    return -1;
  }
  enlarge_pipe(dat[1]);
  char cmd_text[32];
  char dat_text[32];
  std::snprintf(cmd_text, sizeof cmd_text, "%d", cmd[0]);
  std::snprintf(dat_text, sizeof dat_text, "%d", dat[0]);
  char path[sizeof kModulePath];
  std::snprintf(path, sizeof path, "%s", kModulePath);
  char *const module_argv[] = {path, cmd_text, dat_text, const_cast<char *>(options), const_cast<char *>(user),
                               const_cast<char *>(title), nullptr};
  const pid_t child = fork();
  if (child == 0)
    exec_module(module_argv, cmd[0], dat[0], stdio);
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

int qvprocWriteDataV(RasterChannel channel, struct iovec *parts, int count) {
  return qv_write_pipev(channel.dat_fd, parts, count);
}
