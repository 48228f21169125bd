// Library internals shared with the document filter, not part of the installed
// interface.
#ifndef QV_QVPKLIB_INTERNAL_H
#define QV_QVPKLIB_INTERNAL_H

#include <cstdlib>

#include "qvpklib.h"
#include "free_deleter.h"

namespace qvpk {

using qv::FreeDeleter;

// Releases a handle without sending anything more: in module mode it closes the write
// ends of the command and data pipes (a module still reading them sees end of file),
// waits for the module, and only then closes the response pipe, so that a late answer
// never meets a closed pipe.
// For a handle whose qvpkDestroy failed because the end command could not be
// written; NULL is accepted.
void discard(PkJob *job) noexcept;

} // namespace qvpk

#endif
