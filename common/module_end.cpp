// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Ending a module that was told to end: the grace, then SIGKILL.
#include "module_end.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>

namespace qv {

long monotonic_ms() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

namespace {

// 1 once the module has ended (and, with Reap::kYes, been reaped), 0 while it runs, -1
// when it cannot be waited for.
int ended(pid_t pid, int *status, Reap reap) {
  if (reap == Reap::kYes) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid)
      return 1;
    return done == 0 || errno == EINTR ? 0 : -1;
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == EINTR ? 0 : -1;
  return info.si_pid == pid ? 1 : 0;
}

} // namespace

bool end_module(pid_t pid, int *status, Reap reap) noexcept {
  return end_module(pid, status, reap, kModuleEndGraceMs);
}

bool end_module(pid_t pid, int *status, Reap reap, long grace_ms) noexcept {
  const long grace = std::clamp(grace_ms, 0L, kModuleEndGraceMs);
  int local = 0;
  int *const where = status != nullptr ? status : &local;
  *where = 0;
  const long start = monotonic_ms();
  const timespec step{0, 10'000'000};
  for (;;) {
    const int state = ended(pid, where, reap);
    if (state != 0) {
      if (state < 0)
        *where = 0;
      return true;
    }
    if (monotonic_ms() - start >= grace)
      break;
    nanosleep(&step, nullptr);
  }
  kill(pid, SIGKILL);
  if (reap == Reap::kYes) {
    while (waitpid(pid, where, 0) < 0) {
      if (errno != EINTR) {
        *where = 0;
        break;
      }
    }
  }
  return false;
}

} // namespace qv
