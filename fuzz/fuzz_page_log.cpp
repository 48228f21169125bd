// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the page counter over a document stream. The input's first byte gives the
// size of the pieces (1 to 256) the rest is cut into; the count must not depend on where
// the document is cut, so the same document fed whole must count the same pages, and
// the count is bounded whatever the document claims.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "page_log.h"

constexpr size_t kMaxInput = 1 << 20;

namespace {

long count(const uint8_t *data, size_t size, size_t piece, FILE *messages) {
  const qv::PageLogPtr log(qv::page_log_new("1", 0, nullptr, messages));
  if (!log)
    return -1;
  for (size_t at = 0; at < size; at += piece)
    qv::page_log_feed(log.get(), data + at, size - at < piece ? size - at : piece);
  return qv::page_log_end(log.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > kMaxInput)
    return 0;
  static FILE *const messages = std::fopen("/dev/null", "w");
  const size_t piece = size_t{data[0]} + 1;
  const long whole = count(data + 1, size - 1, size, messages);
  const long pieces = count(data + 1, size - 1, piece, messages);
  if (whole != pieces || whole > 1000000)
    std::abort();
  return 0;
}
