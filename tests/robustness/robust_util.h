// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Helpers of the robustness tests: starting a filter as the spooler does, seeing from
// /proc where it is blocked, and making sure that nothing it started is left behind.
#ifndef QV_ROBUST_UTIL_H
#define QV_ROBUST_UTIL_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "job_test_util.h"
#include "spawn.h"

namespace robust {

constexpr auto kDeadline = std::chrono::seconds(60);

using testsupport::Start;
using testsupport::spawn;

// The exit status (128 + n for death by signal n); -1 when the process did not end
// within the deadline, in which case it has been killed and reaped.
int wait_exit(pid_t pid);

// The system call the process is blocked in and its first three arguments; nr is -1
// while it runs.
struct Syscall {
  long nr = -1;
  unsigned long args[3] = {};
  pid_t pid = -1;
  // A write or writev of descriptor fd (for writev the third argument counts buffers), or
  // a poll of that descriptor alone for room to write (a non-blocking write's wait).
  bool writes_to(int fd) const;
};
Syscall blocked_in(pid_t pid);

// Polls pred every few milliseconds until it holds or the deadline passes.
template <typename Pred> bool eventually(Pred pred) { return jobtest::wait_until(pred, kDeadline); }

// Polls until the process is blocked in system call `nr` with arguments for which
// `pred` holds; false at the deadline.
template <typename Pred = bool (*)(const unsigned long *)>
bool wait_blocked(pid_t pid, long nr, Pred pred = [](const unsigned long *) { return true; }) {
  return eventually([&] {
    const Syscall call = blocked_in(pid);
    return call.nr == nr && pred(call.args);
  });
}

// What descriptor fd of the process refers to ("pipe:[123]", a path), or "".
std::string fd_target(pid_t pid, int fd);
// The process's open descriptors, in ascending order.
std::vector<int> open_fds(pid_t pid);
// The descriptors of a child of this process that are its own: neither the standard
// three nor one that it inherited from this process.
std::vector<int> own_fds(pid_t pid);
// The capacity of the pipe behind descriptor fd of the process, or -1.
int pipe_size(pid_t pid, int fd);
// The state letter of /proc/<pid>/stat ('S', 'T', 'Z', ...), or 0 when it is gone.
char state(pid_t pid);
// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

// This process adopts every orphan of the processes it starts.
bool become_subreaper();
// Reaps children until none is left; the ones still running at the deadline are
// killed. False when any had to be killed.
bool no_process_left_behind();

} // namespace robust

#endif
