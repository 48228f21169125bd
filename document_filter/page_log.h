// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// page_log: counts the pages of the PDF document that qvpdfdrv passes on, as a PDF reader
// counts them (the page tree's own count), and reports each one to the spooler as
// "PAGE: <page> <copies>" once the document has passed, which the scheduler adds to
// job-impressions-completed and its page log. pdftopdf does not log pages in a chain
// whose last filter it does not know, so the last filter does it.
#ifndef QV_PAGE_LOG_H
#define QV_PAGE_LOG_H

#include <cups/cups.h>

#include <cstddef>
#include <cstdio>
#include <memory>

namespace qv {

struct PageLog;

// A page log writing to `messages`, or null when pages are not to be logged here: the job
// asks pdftopdf to log them itself ("page-logging=on"), or memory runs out. `copies` is
// the filter's copies argument (may be null), the count used unless the document names
// its own.
PageLog *page_log_new(const char *copies, int num_options, cups_option_t *options, FILE *messages);

// The copies that the printer makes of each page, whatever the document or the copies
// argument say: one where the document goes to the printer as it is (no module tells the
// printer a count). Call before the first byte is fed; `log` may be null.
void page_log_set_copies(PageLog *log, long copies);

// The next bytes of the document, in order, as handed on to the printer. Memory stays
// bounded whatever the document. `log` may be null.
void page_log_feed(PageLog *log, const unsigned char *data, size_t count);

// The whole document has passed: writes one line for each of its pages and returns their
// number. A document that does not begin with "%PDF" logs nothing. Later calls and feeds
// do nothing. `log` may be null.
long page_log_end(PageLog *log);

// Pages logged: 0 until page_log_end().
long page_log_pages(const PageLog *log);

void page_log_free(PageLog *log);

struct PageLogDeleter {
  void operator()(PageLog *log) const noexcept { page_log_free(log); }
};
using PageLogPtr = std::unique_ptr<PageLog, PageLogDeleter>;

} // namespace qv

#endif
