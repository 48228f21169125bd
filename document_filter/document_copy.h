// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The document's way to the print module: the input read in pieces of up to 64 KiB, each
// handed to the job as it is (the module client cuts it into 4096-byte blocks) and then to
// the page counter. qvpdfdrv and the Printer Application copy a document through it.
#ifndef QV_DOCUMENT_COPY_H
#define QV_DOCUMENT_COPY_H

#include <memory>
#include <span>

#include "page_log.h"
#include "qvpklib.h"

namespace qv {

// How a copy ended; for a failure, the error number of the failed call (0 for a send that
// failed in no system call: the module refused a block, answered out of step or ended).
struct CopyEnd {
  enum How { kEnd, kCancelled, kReadError, kWriteError } how;
  int error;
};

// Copies `input` to `job` through `buffer` until the input ends, a call fails, or
// `stopped(data)` is true before a read. An interrupted read is read again when
// `retry_interrupted`, a read error otherwise. `pages` may be null.
CopyEnd copy_document(PkJob *job, int input, std::span<unsigned char> buffer, PageLog *pages,
                      bool (*stopped)(void *data), void *data, bool retry_interrupted);

} // namespace qv

#endif
