// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// CupsOptions: a libcups option array, freed when it goes out of scope.
#ifndef QV_CUPS_OPTIONS_H
#define QV_CUPS_OPTIONS_H

#include <cups/cups.h>

namespace qv {

struct CupsOptions {
  int count = 0;
  cups_option_t *options = nullptr;

  CupsOptions() = default;
  CupsOptions(const CupsOptions &) = delete;
  CupsOptions &operator=(const CupsOptions &) = delete;
  ~CupsOptions() { cupsFreeOptions(count, options); }
};

} // namespace qv

#endif
