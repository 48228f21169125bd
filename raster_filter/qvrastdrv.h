// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvrastdrv: the raster job as a page loop over an open raster stream and the band unit,
// apart from the program entry so that the loop can run against any sink.
#ifndef QV_QVRASTDRV_H
#define QV_QVRASTDRV_H

#include <csignal>
#include <cstdint>

#include <cups/raster.h>

#include "qvband.h"
#include "qvrasterproc.h"

// Set to 1 by sigterm_handler, never cleared.
extern volatile sig_atomic_t g_sigterm_received;

// The SIGTERM handler: sets g_sigterm_received and nothing else.
extern "C" void sigterm_handler(int signum);

// What a raster job came to.
struct RasterJobOutcome {
  int started = 0;    // command 1 was attempted
  long pages = 0;     // pages whose last band went out
  char error[256]{};  // why the job failed, "" when it did not
};

// Runs the raster job read from `input_fd` into `sink`: command 1 before the first band,
// command 2 and the band bytes for every band, and at the end command 4 (after SIGTERM)
// and command 3 when command 1 was attempted. As each page has gone out, a "PAGE: n
// copies" line goes to `messages_fd` (none when it is -1). Returns 0, or -1 when the job
// failed (a header that cannot be fitted or that breaks off, a stream that cannot be
// read, no memory, a failed send), with the reason in outcome->error. An input that is
// not a raster stream is an empty job with result 0.
int qvrastSendJob(int input_fd, qvband::Sink &sink, int messages_fd, RasterJobOutcome *outcome);

#endif
