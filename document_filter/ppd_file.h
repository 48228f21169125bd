// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// PpdFile: an open libcups PPD file, closed when it goes out of scope.
#ifndef QV_PPD_FILE_H
#define QV_PPD_FILE_H

#include <memory>

#include <cups/ppd.h>

namespace qv {

// libcups marks its PPD calls deprecated; this driver is built on a PPD.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct PpdCloser {
  void operator()(ppd_file_t *ppd) const noexcept { ppdClose(ppd); }
};
#pragma GCC diagnostic pop
using PpdFile = std::unique_ptr<ppd_file_t, PpdCloser>;

} // namespace qv

#endif
