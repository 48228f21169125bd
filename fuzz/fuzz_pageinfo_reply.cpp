// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the print module's page information reply, as it arrives (with or
// without its NUL), decoded into a record whose fields hold a known filling.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "pageinfo_parse.h"

// A reply is one response payload, at most 32767 bytes.
constexpr size_t kMaxInput = 32767;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput)
    return 0;
  // An exactly sized copy, so that a read past the payload is caught.
  const std::vector<char> reply(data, data + size);
  PageInfo info;
  std::memset(&info, '#', sizeof info);
  qvpk::parse_page_info_reply(std::string_view(reply.data(), reply.size()), info);

  const char(*fields)[QVPK_PAGEINFO_FIELD] = &info.page_name;
  for (int i = 0; i < 9; ++i) {
    const char *field = fields[i];
    if (std::all_of(field, field + QVPK_PAGEINFO_FIELD, [](char c) { return c == '#'; }))
      continue;
    // A written field is the first 63 bytes of a value (which never holds the ';' that
    // ends it), NUL-filled to the end.
    const size_t len = strnlen(field, QVPK_PAGEINFO_FIELD);
    if (len == QVPK_PAGEINFO_FIELD || std::memchr(field, ';', len) != nullptr)
      std::abort();
    for (size_t k = len; k < QVPK_PAGEINFO_FIELD; ++k)
      if (field[k] != '\0')
        std::abort();
  }
  return 0;
}
