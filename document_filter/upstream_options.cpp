// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Options already carried out before qvpdfdrv: the module is told the document's layout
// as it arrives, not as it was asked for.
#include "upstream_options.h"

#include <string_view>

namespace qv {

void reset_options_done_upstream(CupsOptions &options) {
  if (options.options == nullptr || options.count <= 0)
    return;
  const char *up = cupsGetOption("number-up", options.count, options.options);
  if (up == nullptr || std::string_view(up) == "1")
    return;
  options.count = cupsAddOption("number-up", "1", options.count, &options.options);
}

} // namespace qv
