// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Shared by the reference modules: reading a pipe to the end of a record, and the
// escaping of payloads in their transcripts.
#ifndef QV_TESTING_TRANSCRIPT_IO_H
#define QV_TESTING_TRANSCRIPT_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace qvref {

// Reads up to len bytes; fewer only at end of file or on an error.
inline size_t read_all(int fd, void *data, size_t len) {
  auto *p = static_cast<unsigned char *>(data);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Printable ASCII other than space and backslash as is, backslash doubled, every other
// byte as \xHH, so a line holds one payload whatever its bytes; an empty payload is "-".
inline std::string escape(std::string_view bytes) {
  if (bytes.empty())
    return "-";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c > 0x20 && c < 0x7f) {
      out += ch;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

} // namespace qvref

#endif
