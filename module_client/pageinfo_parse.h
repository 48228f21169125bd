// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The print module's page information reply, decoded from memory (shared with the
// fuzz target; not part of the installed interface).
#ifndef QV_PAGEINFO_PARSE_H
#define QV_PAGEINFO_PARSE_H

#include <string_view>

#include "qvpklib.h"

namespace qvpk {

// Writes the fields whose keys occur in `reply` into *info and leaves the others as
// they are. `reply` is the payload exactly as received: it need not end in a NUL, and
// nothing past its size is read.
void parse_page_info_reply(std::string_view reply, PageInfo &info) noexcept;

} // namespace qvpk

#endif
