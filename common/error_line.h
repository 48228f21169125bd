// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The "ERROR:" lines every program of the driver writes: the spooler shows the last one
// as the job's reason, and a server's log keeps them.
#ifndef QV_ERROR_LINE_H
#define QV_ERROR_LINE_H

#include <cstdarg>

namespace qv {

// "ERROR: ", the formatted message and a newline on standard error, in one write, so that
// the line cannot interleave with those of other filters sharing the log pipe.
void error_line(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
void verror_line(const char *format, va_list args) noexcept;

} // namespace qv

#endif
