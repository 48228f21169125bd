// qvrasterproc: starts the raster module with its command and data pipes, and writes
// command packets and band bytes into them. Nothing ever comes back from the module.
#ifndef QV_QVRASTERPROC_H
#define QV_QVRASTERPROC_H

#include <cstdint>
#include <sys/uio.h>

#include "child_stdio.h"

struct RasterChannel {
  int32_t cmd_fd; // command pipe, write end
  int32_t dat_fd; // data pipe, write end
};

// Starts the raster module with the filter's argv (elements 2, 3 and 5 are passed on).
// 0 in the filter after a successful fork; -1 when a pipe or the fork failed.
int qvprocCreateProcess(int32_t *pid, RasterChannel *channel, char *const argv[]);
// qvprocCreateProcess for a caller without a filter's argv: the module gets `options`,
// `user` and `title` as its three arguments, and its standard descriptors from `stdio`.
int qvprocCreateRasterModule(int32_t *pid, RasterChannel *channel, const char *options, const char *user,
                             const char *title, const qv::ChildStdio &stdio);
// The raster module's full path, as the launch runs it.
const char *qvprocRasterModulePath();
// One command packet on the command pipe: 0 or -1.
int qvprocWriteCommand(RasterChannel channel, uint16_t code, const void *payload, int len);
// Raw band bytes on the data pipe: 0 or -1.
int qvprocWriteData(RasterChannel channel, const void *data, int len);
// Raw band bytes gathered from `count` pieces (at most IOV_MAX) on the data pipe, in
// order: 0 or -1. The pieces are advanced in place when the pipe takes them in parts.
int qvprocWriteDataV(RasterChannel channel, struct iovec *parts, int count);

#endif
