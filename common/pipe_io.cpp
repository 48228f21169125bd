// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The write side of the module pipes. A module that dies must show up as a failed
// write (and so a failed job), never as a filter quietly killed by SIGPIPE, which the
// spooler would count as success; writes elsewhere keep the inherited disposition.
#include "pipe_io.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include "buftool.h"
#include "module_end.h"

namespace {

// The calling thread's hold: how deeply it is nested, whether the outermost one blocked
// SIGPIPE (it was not blocked already) and whether a write under it raised the signal.
struct SigpipeState {
  int depth = 0;
  bool blocked = false;
  bool raised = false;
};
thread_local SigpipeState t_sigpipe;

// Set once at the start of a filter, before any write: when a write stops waiting.
const volatile sig_atomic_t *g_stop_waiting = nullptr;
// When a write first found that flag set (CLOCK_MONOTONIC, ms), or -1.
long g_stop_seen_ms = -1;
// How often a write waiting for room looks at that flag: a signal that comes between the
// look and the poll is seen at the end of the poll.
constexpr int kStopCheckMs = 100;

// Whether a write that finds no room is to give up: told to stop, and either nothing of
// it has gone in (as a blocking write interrupted by the signal would end), or the grace
// that began when a write first waited after the stop is over: a module that is still
// reading gets the rest of what it was being sent, one that has stopped does not.
bool give_up(bool begun) {
  if (g_stop_waiting == nullptr || *g_stop_waiting == 0)
    return false;
  if (!begun)
    return true;
  if (g_stop_seen_ms < 0)
    g_stop_seen_ms = qv::monotonic_ms();
  return qv::monotonic_ms() - g_stop_seen_ms >= qv::kModuleEndGraceMs;
}

// A full pipe of a descriptor opened O_NONBLOCK: 0 once it has room (or another state
// worth a write), -1 with EINTR when the wait is to stop, -1 when polling failed.
int wait_for_room(int fd, bool begun) {
  for (;;) {
    if (give_up(begun)) {
      errno = EINTR;
      return -1;
    }
    pollfd room{fd, POLLOUT, 0};
    const int n = poll(&room, 1, g_stop_waiting != nullptr ? kStopCheckMs : -1);
    if (n > 0)
      return 0;
    // Without a flag, an interrupted wait ends the write as an interrupted write does.
    if (n < 0 && (errno != EINTR || g_stop_waiting == nullptr))
      return -1;
  }
}

sigset_t pipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

} // namespace

extern "C" void qv_pipe_stop_waiting_on(const volatile sig_atomic_t *flag) { g_stop_waiting = flag; }

extern "C" long qv_pipe_grace_used_ms(void) { return g_stop_seen_ms < 0 ? 0 : qv::monotonic_ms() - g_stop_seen_ms; }

extern "C" void qv_sigpipe_hold(void) {
  if (t_sigpipe.depth++ > 0)
    return;
  const sigset_t only = pipe_only();
  sigset_t old;
  t_sigpipe.blocked = pthread_sigmask(SIG_BLOCK, &only, &old) == 0 && !sigismember(&old, SIGPIPE);
  t_sigpipe.raised = false;
}

extern "C" void qv_sigpipe_release(void) {
  if (t_sigpipe.depth == 0 || --t_sigpipe.depth > 0 || !t_sigpipe.blocked)
    return;
  const int saved_errno = errno; // the caller reports the write's own error
  const sigset_t only = pipe_only();
  if (t_sigpipe.raised) {
    const timespec now{};
    while (sigtimedwait(&only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  t_sigpipe.blocked = false;
  errno = saved_errno;
}

// The full-write loop. Under a hold, an EPIPE marks the SIGPIPE it raised for discarding.
static int write_vec(int fd, struct iovec *iov, int count) {
  bool begun = false; // some of the bytes have gone in
  while (count > 0) {
    // One piece is a plain write, which spares the kernel reading a vector.
    const ssize_t n = count == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, count);
    if (n < 0) {
      // A full pipe of a descriptor that a SIGTERM made non-blocking, or a blocking write
      // that the signal interrupted once some of the bytes had gone in: the rest gets the
      // module's grace.
      if ((errno == EAGAIN || (errno == EINTR && begun && g_stop_waiting != nullptr && *g_stop_waiting != 0)) &&
          wait_for_room(fd, begun) == 0)
        continue;
      if (errno == EPIPE)
        t_sigpipe.raised = true;
      return -1;
    }
    begun = begun || n > 0;
    auto done = static_cast<size_t>(n);
    for (; count > 0 && done >= iov->iov_len; ++iov, --count)
      done -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<unsigned char *>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return 0;
}

extern "C" int qv_write_pipev(int fd, struct iovec *iov, int count) {
  qv::SigpipeHold hold;
  return write_vec(fd, iov, count);
}

extern "C" int qv_write_all(int fd, const void *data, int len) {
  if (len <= 0)
    return 0;
  iovec whole{const_cast<void *>(data), static_cast<size_t>(len)};
  return write_vec(fd, &whole, 1);
}

extern "C" int qv_write_pipe(int fd, const void *data, int len) {
  if (len <= 0)
    return 0;
  iovec whole{const_cast<void *>(data), static_cast<size_t>(len)};
  return qv_write_pipev(fd, &whole, 1);
}

extern "C" int qv_write_packet(int fd, uint16_t code, const void *payload, int len) {
  if (len < 0 || len > QV_MAX_PAYLOAD)
    return -1;
  std::unique_ptr<Buftool, decltype(&buftool_destroy)> buf(buftool_new(len + 4, /*byte_order*/ 0),
                                                           &buftool_destroy);
  if (!buf)
    return -1;
  buftool_write_short(buf.get(), code);
  buftool_write_short(buf.get(), static_cast<uint16_t>(len));
  buftool_write(buf.get(), payload, len);
  return qv_write_pipe(fd, buftool_data(buf.get()), buftool_pos(buf.get()));
}
