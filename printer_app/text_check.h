// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Which names and texts a client may send: text that a client sends is kept (the state
// file, job files, device file names) and must stay text there.
#ifndef QV_TEXT_CHECK_H
#define QV_TEXT_CHECK_H

#include <cstddef>
#include <string_view>

namespace qvapp {

// IPP's own bounds: name(MAX) and text(MAX), in octets.
inline constexpr std::size_t kMaxNameOctets = 255;
inline constexpr std::size_t kMaxTextOctets = 1023;

// What is wrong with a value a client sent, or nullptr when nothing is: a control
// character (U+0000 to U+001F, U+007F), which no name or text needs and which would end
// a line or a field where the value is kept; text that is not UTF-8 (overlong forms and
// surrogates included); more than `max_octets` octets (0: no bound).
const char *text_fault(std::string_view value, std::size_t max_octets);

} // namespace qvapp

#endif
