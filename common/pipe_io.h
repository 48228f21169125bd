// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
/* Writing to a module's pipes, shared by both filters: the full-write loop and the
 * command packet frame. */
#ifndef QV_PIPE_IO_H
#define QV_PIPE_IO_H

#include <signal.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest payload the 16-bit length field of a command packet can describe. */
#define QV_MAX_PAYLOAD 65535

/* Writes all `len` bytes to `fd`, repeating write() for the rest after a short write.
 * Returns 0 when everything went out or len <= 0, -1 on the first failing write; an
 * interrupted write is not repeated. A descriptor opened O_NONBLOCK is waited for in
 * poll while its pipe is full (see qv_pipe_stop_waiting_on). A reader that has gone away
 * makes the write fail with EPIPE instead of killing the process by SIGPIPE: the signal
 * is held back for the duration of the call and discarded when this write raised it. */
int qv_write_pipe(int fd, const void *data, int len);

/* The same full-write loop for a descriptor that is not a module's pipe (standard output,
 * standard error): SIGPIPE keeps the disposition the process inherited, unless the
 * caller holds it back. */
int qv_write_all(int fd, const void *data, int len);

/* qv_write_pipe for `count` pieces (at most IOV_MAX) gathered into the pipe in order,
 * as if they were one range. A short write advances the pieces in `iov` themselves. */
int qv_write_pipev(int fd, struct iovec *iov, int count);

/* Bounds the module-pipe writes of this process once *flag is non-zero (a SIGTERM
 * handler's flag), for descriptors opened O_NONBLOCK. A write that finds the pipe full
 * before any of its bytes went in fails with EINTR at once, as a blocking write cut short
 * by the signal does. One that has begun may finish: from the moment such a write first
 * waits after the stop, the module has the grace every module told to end gets
 * (kModuleEndGraceMs of module_end.h) to take the rest; a write that still finds its pipe
 * full then fails with EINTR instead of waiting for a module that may never read again.
 * A write waiting for room looks at the flag at least every 100 ms. Called once, before
 * the first write, by a program whose module must not outlive a cancelled job; NULL (the
 * default) waits as long as it takes. */
void qv_pipe_stop_waiting_on(const volatile sig_atomic_t *flag);

/* How much of that grace writes have used: milliseconds since a write first found the
 * flag set, 0 when none has. */
long qv_pipe_grace_used_ms(void);

/* Holds SIGPIPE back until the matching qv_sigpipe_release(), so that a run of writes
 * to a module's pipes sets the signal mask once instead of twice per write. Holds nest
 * and belong to the calling thread; a SIGPIPE that a write of this unit raised under
 * them is discarded when the outermost one ends. Hold only around module-pipe writes:
 * anything else written under a hold would not meet the inherited disposition. */
void qv_sigpipe_hold(void);
void qv_sigpipe_release(void);

/* Frames one command packet (16-bit code, 16-bit payload length, both little-endian,
 * then the payload) in a byte buffer and writes it with one qv_write_pipe call.
 * `payload` may be NULL when `len` is 0. A length outside 0..QV_MAX_PAYLOAD cannot be
 * described by the frame: nothing is sent and the result is -1. Returns 0 or -1. */
int qv_write_packet(int fd, uint16_t code, const void *payload, int len);

#ifdef __cplusplus
}

namespace qv {

// qv_sigpipe_hold for the life of a scope.
class SigpipeHold {
public:
  SigpipeHold() { qv_sigpipe_hold(); }
  SigpipeHold(const SigpipeHold &) = delete;
  SigpipeHold &operator=(const SigpipeHold &) = delete;
  ~SigpipeHold() { qv_sigpipe_release(); }
};

} // namespace qv
#endif

#endif
