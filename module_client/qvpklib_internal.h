// Library internals shared with the document filter, not part of the installed
// interface.
#ifndef QV_QVPKLIB_INTERNAL_H
#define QV_QVPKLIB_INTERNAL_H

#include <cstdlib>

#include "qvpklib.h"
#include "qvpkproc_internal.h"
#include "free_deleter.h"

namespace qvpk {

using qv::FreeDeleter;

// Releases a handle without sending anything more: in module mode it closes the three
// pipe ends (a module still reading them sees end of file) and waits for the module.
// For a handle whose qvpkDestroy failed because the end command could not be
// written; NULL is accepted.
void discard(PkJob *job) noexcept;

// qvpkNew that also hands back what the probe found (left alone when the record
// cannot be had), so that the caller can say why the job takes the direct way or
// cannot start.
PkJob *new_job(int format, int output_fd, Probe *probe) noexcept;

} // namespace qvpk

#endif
