// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
/* qvpkproc: starting the print and bidi modules with their three pipes, the probe
 * that tells whether the print module can run, and the command/response exchange. */
#ifndef QV_QVPKPROC_H
#define QV_QVPKPROC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The filter's ends of the three pipes to one module. */
typedef struct ModuleChannel {
  int cmd_fd; /* command pipe, write end */
  int res_fd; /* response pipe, read end */
  int dat_fd; /* data pipe, write end */
} ModuleChannel;

/* Starts the print module with format and output descriptor on its command line.
 * 0 with *pid and *channel filled, or -1 (a pipe or the process could not be created)
 * with both untouched. Never returns in the child. */
int qvprocCreateProcess(int *pid, ModuleChannel *channel, int format, int output);
/* As qvprocCreateProcess for the bidi module, which also gets --opt_list=<opt_list>.
 * opt_list must not be NULL. */
int qvprocCreateProcess_BIDI(int *pid, ModuleChannel *channel, int format, int output,
                             const char *opt_list);
/* Runs the print module once without arguments and waits for it: 1 when it can be
 * run, 0 when it cannot (exit status 44), -1 when the probe process cannot be made. */
int qvprocCanExecModule(void);
/* SIGTERM to pid: 0 or -1; -1 without sending for pid <= 0. */
int qvprocTermProcess(int pid);

/* One command packet on cmd_fd: 0 when all of it was written, -1 otherwise (also for
 * a length outside 0..65535, which the frame cannot describe). payload may be NULL
 * when len is 0. */
int qvprocWriteCommand(ModuleChannel channel, uint16_t code, const void *payload, int len);
/* The bytes, unframed, on dat_fd: 0 or -1. */
int qvprocWriteData(ModuleChannel channel, const void *data, int len);
/* Reads one response packet from res_fd. Returns the module's 16-bit result
 * sign-extended, or -1 when no valid response for `expected` could be read. When a
 * payload is announced and payload is not NULL, *payload receives a malloc'd block of
 * exactly that many bytes (no terminator added; NULL if it could not be allocated),
 * which the caller releases with free(). *payload_len, when given, receives the
 * announced length sign-extended. */
int qvprocCheckResponse(ModuleChannel channel, int expected, int *payload_len,
                        unsigned char **payload);

/* "ERROR: ", the formatted message and a newline on standard error. */
void ErrorPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Diagnostic hook of the exchange; prints nothing in normal operation. */
void DebugPrint(const char *text);

#ifdef __cplusplus
}
#endif

#endif
