// Library internals shared with the document filter, not part of the installed
// interface.
#ifndef QV_QVPKLIB_INTERNAL_H
#define QV_QVPKLIB_INTERNAL_H

#include <cstdlib>
#include <memory>

#include "qvpklib.h"
#include "qvpkproc_internal.h"
#include "free_deleter.h"

namespace qvpk {

using qv::FreeDeleter;

// qvpkNew for a caller whose standard output is not the printer (a server): the job's
// output goes to stdio.out. In module mode the module gets it as its standard output and
// is told "--output=1", the command line a filter's module gets; in direct mode the
// document is written to it. The module reads stdio.in; the probe reads stdio.in and
// writes both its outputs to stdio.err. NULL on failure. What the probe found goes to
// *probe when it is given.
PkJob *new_job_to(int format, const ModuleStdio &stdio, Probe *probe = nullptr) noexcept;

// Releases a handle without sending anything more: in module mode it closes the write
// ends of the command and data pipes (a module still reading them sees end of file),
// waits for the module, and only then closes the response pipe, so that a late answer
// never meets a closed pipe. A signal that interrupts the wait leaves the module two
// seconds more to end; then it is killed.
// For a handle whose qvpkDestroy failed because the end command could not be
// written; NULL is accepted.
void discard(PkJob *job) noexcept;

// qvpkNew that also hands back what the probe found (left alone when the record
// cannot be had), so that the caller can say why the job takes the direct way or
// cannot start.
PkJob *new_job(int format, int output_fd, Probe *probe) noexcept;

// Owns a handle: qvpkDestroy, and a handle whose end command could not be written has
// lost its module and is released without one, so that the module is still reaped.
struct JobDeleter {
  void operator()(PkJob *job) const noexcept {
    if (qvpkDestroy(job) < 0)
      discard(job);
  }
};
using JobPtr = std::unique_ptr<PkJob, JobDeleter>;

} // namespace qvpk

#endif
