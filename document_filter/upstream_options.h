// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Job options that the spooler's pdftopdf has already carried out on the document before
// qvpdfdrv sees it, so that the print module does not do them again.
#ifndef QV_UPSTREAM_OPTIONS_H
#define QV_UPSTREAM_OPTIONS_H

#include "cups_options.h"

namespace qv {

// pdftopdf imposes number-up itself (no PPD keyword turns that off), and qvpdfdrv's input,
// application/vnd.cups-pdf, is pdftopdf's output: a "number-up" option is set to "1", the
// layout the pages now have. Other options are left alone.
void reset_options_done_upstream(CupsOptions &options);

} // namespace qv

#endif
