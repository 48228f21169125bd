// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The text rule of text_check.h. UTF-8 as RFC 3629 defines it: one to four octets per
// character, the shortest form only, no surrogates (U+D800 to U+DFFF), nothing above
// U+10FFFF.
#include "text_check.h"

#include <cstdint>
#include <iterator>

namespace qvapp {
namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is no valid sequence.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  // Per sequence length: the lead byte's mark and the bits it keeps, and the least code
  // point that needs that many bytes (a smaller one is an overlong form).
  struct Form {
    unsigned char mask, mark, bits;
    std::uint32_t least;
  };
  static constexpr Form kForms[] = {{0xe0, 0xc0, 0x1f, 0x80}, {0xf0, 0xe0, 0x0f, 0x800}, {0xf8, 0xf0, 0x07, 0x10000}};
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t least = 0;
  for (std::size_t i = 0; i < std::size(kForms) && length == 0; ++i) {
    if ((lead & kForms[i].mask) == kForms[i].mark) {
      length = i + 2;
      code = lead & kForms[i].bits;
      least = kForms[i].least;
    }
  }
  if (length == 0)
    return 0;
  if (text.size() - at < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80)
      return 0;
    code = (code << 6) | (next & 0x3fu);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    return 0;
  return length;
}

} // namespace

const char *text_fault(std::string_view value, std::size_t max_octets) {
  if (max_octets != 0 && value.size() > max_octets)
    return "longer than IPP allows";
  for (std::size_t at = 0; at < value.size();) {
    const auto c = static_cast<unsigned char>(value[at]);
    if (c < 0x20 || c == 0x7f)
      return "control character";
    const std::size_t length = utf8_length(value, at);
    if (length == 0)
      return "not UTF-8";
    at += length;
  }
  return nullptr;
}

} // namespace qvapp
