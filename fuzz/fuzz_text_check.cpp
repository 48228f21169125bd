// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the rule for names and texts a client sends (text_check.h), against the
// well-formed UTF-8 byte sequences as the Unicode standard tabulates them (Table 3-7): a
// value is taken exactly when it has no control character, every sequence is in the table,
// and it is within its bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text_check.h"

namespace {

// Longer inputs only repeat what shorter ones show.
constexpr size_t kMaxInput = 65536;

struct Row {
  unsigned char lo[4], hi[4];
  size_t length;
};

// Each row: the ranges of the first, second, third and fourth byte.
constexpr Row kWellFormed[] = {
    {{0x20}, {0x7e}, 1},
    {{0xc2, 0x80}, {0xdf, 0xbf}, 2},
    {{0xe0, 0xa0, 0x80}, {0xe0, 0xbf, 0xbf}, 3},
    {{0xe1, 0x80, 0x80}, {0xec, 0xbf, 0xbf}, 3},
    {{0xed, 0x80, 0x80}, {0xed, 0x9f, 0xbf}, 3},
    {{0xee, 0x80, 0x80}, {0xef, 0xbf, 0xbf}, 3},
    {{0xf0, 0x90, 0x80, 0x80}, {0xf0, 0xbf, 0xbf, 0xbf}, 4},
    {{0xf1, 0x80, 0x80, 0x80}, {0xf3, 0xbf, 0xbf, 0xbf}, 4},
    {{0xf4, 0x80, 0x80, 0x80}, {0xf4, 0x8f, 0xbf, 0xbf}, 4},
};

bool well_formed(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t matched = 0;
    for (const Row &row : kWellFormed) {
      if (text.size() - at < row.length)
        continue;
      bool in = true;
      for (size_t i = 0; i < row.length && in; ++i) {
        const auto c = static_cast<unsigned char>(text[at + i]);
        in = c >= row.lo[i] && c <= row.hi[i];
      }
      if (in) {
        matched = row.length;
        break;
      }
    }
    if (matched == 0)
      return false;
    at += matched;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > kMaxInput)
    return 0;
  // The first byte picks the bound: none, a name's or a text's.
  const size_t bounds[] = {0, qvapp::kMaxNameOctets, qvapp::kMaxTextOctets};
  const size_t bound = bounds[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const bool taken = qvapp::text_fault(text, bound) == nullptr;
  const bool expected = well_formed(text) && (bound == 0 || text.size() <= bound);
  if (taken != expected)
    std::abort();
  return 0;
}
