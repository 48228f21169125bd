// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a module's response pipe. The input's first byte chooses which places
// the caller offers, the next two the expected code (little-endian); the rest is what
// the module wrote before it closed the pipe. Responses are read until the pipe is
// empty, each checked against its header decoded on memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/ioctl.h>
#include <unistd.h>

#include "pipe_io.h"
#include "qvpkproc.h"
#include "qvpkproc_internal.h"
#include "unique_fd.h"

// Everything must fit in the pipe before the reading starts.
constexpr size_t kMaxInput = 65536;
constexpr size_t kPrefix = 3;

namespace {

size_t pending(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kPrefix || size > kMaxInput + kPrefix)
    return 0;
  const bool want_len = (data[0] & 1) != 0;
  const bool want_payload = (data[0] & 2) != 0;
  const int expected = static_cast<int16_t>(data[1] | data[2] << 8);
  const std::span<const uint8_t> stream(data + kPrefix, size - kPrefix);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return 0;
  const qv::UniqueFd read_end(fds[0]);
  qv::UniqueFd write_end(fds[1]);
  if (fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(kMaxInput)) < 0 ||
      qv_write_pipe(write_end.get(), stream.data(), static_cast<int>(stream.size())) != 0)
    return 0;
  write_end.reset();

  const ModuleChannel channel{-1, read_end.get(), -1};
  size_t at = 0;
  while (pending(read_end.get()) > 0) {
    const size_t left = stream.size() - at;
    constexpr int kUnset = 12345;
    unsigned char unset = 0;
    int len = kUnset;
    unsigned char *payload = &unset;
    const int result = qvprocCheckResponse(channel, expected, want_len ? &len : nullptr,
                                           want_payload ? &payload : nullptr);
    if (left < qvpk::kResponseHeaderSize) {
      if (result != -1)
        std::abort();
      break;
    }
    const auto header =
        qvpk::decode_response_header(std::span<const unsigned char, 6>(stream.data() + at, 6));
    if (!header)
      std::abort();
    at += qvpk::kResponseHeaderSize;
    const bool echoed = header->echo == expected;
    const size_t announced = header->length > 0 ? static_cast<size_t>(header->length) : 0;
    const bool whole = echoed && announced <= stream.size() - at;
    if (!echoed || !whole) {
      // Nothing is handed over; after a wrong echo the payload stays in the pipe.
      if (result != -1 || len != kUnset || (payload != &unset && payload != nullptr))
        std::abort();
      if (!echoed)
        continue;
      break;
    }
    if (result != header->result || (want_len && len != header->length))
      std::abort();
    if (want_payload && announced > 0) {
      if (payload == nullptr || std::memcmp(payload, stream.data() + at, announced) != 0)
        std::abort();
      std::free(payload);
    } else if (payload != &unset) {
      std::abort();
    }
    at += announced;
  }
  return 0;
}
