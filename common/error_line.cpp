// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// "ERROR:" lines on standard error.
#include "error_line.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

#include "pipe_io.h"

namespace qv {

void verror_line(const char *format, va_list args) noexcept {
  constexpr std::string_view prefix = "ERROR: ";
  va_list sizing;
  // Measuring consumes a va_list, so it runs on a copy and args stays fresh for the real
  // formatting.
  va_copy(sizing, args);
  const int n = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (n < 0)
    return;
  try {
    // One write, so the line cannot interleave with other filters sharing the log pipe.
    std::string line(prefix);
    // The extra byte takes vsnprintf's terminating NUL, which the newline then replaces: an
    // 8-character message gives 7 + 8 + 1 = 16 bytes.
    line.resize(prefix.size() + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + prefix.size(), static_cast<size_t>(n) + 1, format, args);
    line.back() = '\n';
    qv_write_all(STDERR_FILENO, line.data(),
                  static_cast<int>(std::min(line.size(), static_cast<size_t>(INT_MAX))));
  } catch (const std::bad_alloc &) {
    // Only growing the string can throw, and that comes before args is used, so the message can
    // still be formatted here, in pieces and without the string.
    std::fputs("ERROR: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
  }
}

void error_line(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  verror_line(format, args);
  va_end(args);
}

} // namespace qv
