// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvrasterproc: the raster module as a child process joined to the filter by a command
// pipe and a data pipe, both written by the filter and read by the module alone.
#include "qvrasterproc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_stdio.h"
#include "exec_report.h"
#include "module_end.h"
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

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0)
      close(fd);
}

struct Launch {
  pid_t pid = -1;
  RasterChannel channel{-1, -1};
  int exec_error = 0; // errno of the module's failed exec
  int error = 0;      // errno of a failed pipe or fork
};

// Every pipe end is made close-on-exec, so that no other child of the process (another
// job's module, in a program that runs several) holds a write end and keeps a module
// from seeing the end of its pipes; the child takes that flag off its own two read
// ends. The exec report tells a module that could not be run from one that runs.
Launch launch(const char *options, const char *user, const char *title, const qv::ChildStdio &stdio) {
  Launch out;
  qv::UniqueFd cmd_read, cmd_write, dat_read, dat_write;
  qv::ExecReport report;
  if (!qv::open_pipe(cmd_read, cmd_write) || !qv::open_pipe(dat_read, dat_write) || !report.open()) {
    out.error = errno;
    return out;
  }
  enlarge_pipe(dat_write.get());
  // The write ends are the caller's from here on, whatever follows.
  out.channel = {cmd_write.release(), dat_write.release()};

  // Everything the child needs is made before the fork: a server forks from one of
  // several threads, and the child may then take no lock. Between fork and exec it only
  // puts descriptors in place and calls exec.
  char cmd_text[32];
  char dat_text[32];
  std::snprintf(cmd_text, sizeof cmd_text, "%d", cmd_read.get());
  std::snprintf(dat_text, sizeof dat_text, "%d", dat_read.get());
  char path[sizeof kModulePath];
  std::memcpy(path, kModulePath, sizeof path);
  char *const module_argv[] = {path, cmd_text, dat_text, const_cast<char *>(options), const_cast<char *>(user),
                               const_cast<char *>(title), nullptr};
  const pid_t parent = getpid();

  const pid_t child = fork();
  if (child == 0) {
    // A filter killed outright takes its module with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(127);
    qv::keep_across_exec(cmd_read.get());
    qv::keep_across_exec(dat_read.get());
    if (qv::apply_child_stdio(stdio) == 0)
      execv(path, module_argv);
    report.send(errno);
    _exit(127);
  }
  if (child < 0) {
    out.error = errno;
    return out;
  }
  out.pid = child;
  out.exec_error = report.receive();
  if (out.exec_error != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    out.pid = -1;
  }
  return out;
}

} // namespace

int qvrastWriteCommand(RasterChannel channel, uint16_t code, const void *payload, int len) {
  return qv_write_packet(channel.cmd_fd, code, payload, len);
}

int qvrastWriteDataV(RasterChannel channel, struct iovec *parts, int count) {
  return qv_write_pipev(channel.dat_fd, parts, count);
}

namespace qvrasterproc {

const char *RasterModule::path() noexcept { return kModulePath; }

RasterModule::~RasterModule() {
  close_pipes();
  if (pid_ > 0)
    end();
}

int RasterModule::start(const char *options, const char *user, const char *title, int output_fd) noexcept {
  return start(options, user, title, qv::ChildStdio{-1, output_fd, -1});
}

int RasterModule::start(const char *options, const char *user, const char *title,
                        const qv::ChildStdio &stdio) noexcept {
  error_[0] = '\0';
  const Launch started = launch(options, user, title, stdio);
  channel_ = started.channel;
  pid_ = started.pid;
  if (started.exec_error != 0) {
    close_pipes();
    std::snprintf(error_, sizeof error_, "raster module %s cannot be run: %s", kModulePath,
                  qv::exec_fault(started.exec_error, kModulePath));
    return -1;
  }
  if (pid_ <= 0) {
    close_pipes();
    std::snprintf(error_, sizeof error_, "cannot start the raster module %s: %s", kModulePath,
                  std::strerror(started.error));
    return -1;
  }
  return 0;
}

void RasterModule::close_pipes() noexcept {
  close_all({channel_.cmd_fd, channel_.dat_fd});
  channel_ = {-1, -1};
}

void RasterModule::end() noexcept {
  int status = 0;
  // A send that waited for the module after the stop has used part of its grace.
  const bool killed =
      !qv::end_module(pid_, &status, qv::Reap::kYes, qv::kModuleEndGraceMs - qv_pipe_grace_used_ms());
  if (WIFSIGNALED(status) && !(killed && WTERMSIG(status) == SIGKILL))
    crash_signal_ = WTERMSIG(status);
  pid_ = -1;
}

int RasterModule::wait(const volatile sig_atomic_t *stop_flag) noexcept {
  if (pid_ <= 0)
    return 0;
  int status = 0;
  for (;;) {
    // Told to end before the wait began (a send that gave up on a module that no longer
    // reads): no signal will cut the wait short, and the module may never end by itself.
    if (stop_flag != nullptr && *stop_flag != 0) {
      end();
      return 0;
    }
    const pid_t done = waitpid(pid_, &status, 0);
    if (done == pid_)
      break;
    if (errno != EINTR) {
      pid_ = -1;
      return -1;
    }
  }
  if (WIFSIGNALED(status))
    crash_signal_ = WTERMSIG(status);
  pid_ = -1;
  return 0;
}

} // namespace qvrasterproc
