// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The copy loop of a document job, shared by the document filter and the Printer
// Application.
#include "document_copy.h"

#include <cerrno>
#include <unistd.h>

namespace qv {

CopyEnd copy_document(PkJob *job, int input, std::span<unsigned char> buffer, PageLog *pages,
                      bool (*stopped)(void *data), void *data, bool retry_interrupted) {
  while (!stopped(data)) {
    const ssize_t n = read(input, buffer.data(), buffer.size());
    if (n == 0)
      return {CopyEnd::kEnd, 0};
    if (n < 0) {
      if (errno == EINTR && retry_interrupted)
        continue;
      return {CopyEnd::kReadError, errno};
    }
    if (qvpkSendData(job, buffer.data(), static_cast<int>(n)) < 0)
      return {CopyEnd::kWriteError, errno};
    page_log_feed(pages, buffer.data(), static_cast<size_t>(n));
  }
  return {CopyEnd::kCancelled, 0};
}

} // namespace qv
