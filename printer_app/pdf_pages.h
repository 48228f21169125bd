// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The document as it is to be printed: a client's PDF read with libqpdf, its pages
// counted, and, when the job selects pages or turns them, a new PDF of just those pages.
// No PAPPL in it: the document path calls it before the print module sees anything.
#ifndef QV_PDF_PAGES_H
#define QV_PDF_PAGES_H

#include <string>

#include "unique_fd.h"

namespace qvapp {

// What the job asks of the document's pages: the range to print (first 0: all of them)
// and a turn of every page, clockwise in degrees (0, 90, 180 or 270).
struct PageSelection {
  int first = 0;
  int last = 0;
  int rotate = 0;

  bool changes_document() const { return first > 0 || rotate != 0; }
};

// What one document may cost before a page of it is printed. libqpdf reads it in a process
// of its own (this program, started again with kReadPdfCommand), which gets `memory_bytes` beyond what it inherits (0: no limit) and
// `time_limit_s` (0: no limit), and which ends at once when `stopped` (with `data`) says the
// job was cancelled; a page tree of at most `max_pages` pages, each listed once, is read.
struct PageBounds {
  long max_pages = 10000;
  long long memory_bytes = 768LL << 20;
  int time_limit_s = 0;
  bool (*stopped)(void *data) = nullptr;
  void *data = nullptr;
};

struct PreparedPdf {
  // kRefused: the document is beyond the bounds (error says how); kCancelled: stopped.
  enum Result { kReady, kUnreadable, kNoPages, kWriteError, kRefused, kCancelled } result = kReady;
  // The document to send: the spooled file itself when nothing changes, else a new
  // unlinked file in the spool directory, positioned at its start.
  qv::UniqueFd fd;
  long pages = 0;       // pages of the document as sent
  long source_pages = 0; // pages of the client's document
  std::string error;    // why it failed, for kUnreadable, kWriteError and kRefused
};

// The hidden first argument that makes the program the document reader that prepare_pdf
// starts, and the reader's main function (the program's argc and argv).
inline constexpr char kReadPdfCommand[] = "--qv-read-pdf";
int read_pdf_main(int argc, char *argv[]);

// Reads `path` and makes the document to send; a new file goes into `temp_dir`. The page
// tree is walked within `bounds` before libqpdf lists its pages, which copies every page
// listed twice and costs memory and time for each page listed. Call it where a process may
// be started and waited for (SIGCHLD not ignored).
PreparedPdf prepare_pdf(const char *path, const PageSelection &selection, const std::string &temp_dir,
                        const PageBounds &bounds) noexcept;

} // namespace qvapp

#endif
