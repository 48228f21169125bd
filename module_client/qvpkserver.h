// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The module client as the project's own programs use it beyond the installed C
// interface: a job whose module gets the standard descriptors the caller chooses (a
// server's own are no printer's), what the probe of the print module found, so that the
// caller can say why a job goes to the printer unchanged or cannot start, and an owner
// for the job handle. Not installed.
#ifndef QV_QVPKSERVER_H
#define QV_QVPKSERVER_H

#include <memory>

#include "child_stdio.h"
#include "qvpklib.h"

namespace qvpk {

// What the probe of the print module found.
struct Probe {
  // That of qvprocCanExecModule.
  enum Answer : int { kProbeFailed = -1, kCannotRun = 0, kRuns = 1 };
  // Left at kRuns when no probe was run (the handle's own record could not be had): the
  // module is then not the reason a job could not start.
  int answer = kRuns;
  // With kCannotRun, the error number of the failed exec, or 0 when the module itself
  // answered that it cannot run; with kProbeFailed, that of the failed fork or wait.
  int error = 0;
};

// The print module's full path, as the probe and the launch run it.
const char *print_module_path() noexcept;

// Why a probe with answer kCannotRun found the module unusable, in the administrator's
// words: "not found", "not executable", or "not usable" (it ran and answered that it
// cannot).
const char *probe_fault(const Probe &probe) noexcept;

// qvpkNew that also hands back what the probe found (left alone when the handle's record
// cannot be had).
PkJob *new_job(int format, int output_fd, Probe *probe) noexcept;

// new_job for a caller whose standard output is not the printer (a server): the job's
// output goes to stdio.out. In module mode the module gets it as its standard output and
// is told "--output=1", the command line a filter's module gets; in direct mode the
// document is written to it. The module reads stdio.in; the probe reads stdio.in and
// writes both its outputs to stdio.err. NULL on failure.
PkJob *new_job_to(int format, const qv::ChildStdio &stdio, Probe *probe = nullptr) noexcept;

// Told on the calling thread each time a response header from a module has arrived,
// whatever it says: a server that watches its modules for silence learns that one still
// answers. One watch per thread; a null `answered` ends it.
struct AnswerWatch {
  void (*answered)(void *data);
  void *data;
};
void watch_answers(AnswerWatch watch) noexcept;

// Releases a handle without sending anything more: in module mode it closes the write
// ends of the command and data pipes (a module still reading them sees end of file),
// waits for the module, and only then closes the response pipe, so that a late answer
// never meets a closed pipe. A signal that interrupts the wait gives the module the grace
// of qv::end_module. For a handle whose qvpkDestroy failed because the end command could
// not be written; NULL is accepted.
void close_reap_and_free(PkJob *job) noexcept;

// Owns a handle: qvpkDestroy, and a handle whose end command could not be written has
// lost its module and is released without one, so that the module is still reaped.
struct JobDeleter {
  void operator()(PkJob *job) const noexcept {
    if (qvpkDestroy(job) < 0)
      close_reap_and_free(job);
  }
};
using JobPtr = std::unique_ptr<PkJob, JobDeleter>;

} // namespace qvpk

#endif
