// The write side of the module pipes. A module that dies must show up as a failed
// write (and so a failed job), never as a filter quietly killed by SIGPIPE, which the
// spooler would count as success; writes elsewhere keep the inherited disposition.
#include "pipe_io.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "buftool.h"

namespace {

// Holds SIGPIPE back while it lives. When a write under it failed with EPIPE, the
// signal that write raised is taken off the pending set before the old mask returns.
class SigpipeHold {
public:
  SigpipeHold() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    active_ = sigprocmask(SIG_BLOCK, &pipe_only_, &old_) == 0 && !sigismember(&old_, SIGPIPE);
  }
  SigpipeHold(const SigpipeHold &) = delete;
  SigpipeHold &operator=(const SigpipeHold &) = delete;
  ~SigpipeHold() {
    if (!active_)
      return;
    const int saved_errno = errno; // the caller reports the write's own error
    if (raised_) {
      const timespec now{};
      while (sigtimedwait(&pipe_only_, nullptr, &now) == SIGPIPE) {
      }
    }
    sigprocmask(SIG_SETMASK, &old_, nullptr);
    errno = saved_errno;
  }
  void note_epipe() { raised_ = true; }

private:
  sigset_t pipe_only_{};
  sigset_t old_{};
  bool active_ = false;
  bool raised_ = false;
};

} // namespace

extern "C" int qv_write_pipe(int fd, const void *data, int len) {
  if (len <= 0)
    return 0;
  SigpipeHold hold;
  auto *p = static_cast<const unsigned char *>(data);
  auto left = static_cast<size_t>(len);
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EPIPE)
        hold.note_epipe();
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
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
