// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// How a process learns why the program its child was to run did not start: a pipe that
// a successful exec closes and a failed one carries the error number through.
#ifndef QV_EXEC_REPORT_H
#define QV_EXEC_REPORT_H

#include "unique_fd.h"

namespace qv {

// Why a module at `path` could not be run, from the error number its exec failed with, in
// the administrator's words: "not found", "not executable", or the system's text for a
// reason that is neither. A script whose interpreter is missing fails its exec as a
// missing file would, though it is there: it is "not executable".
const char *exec_fault(int error, const char *path) noexcept;

class ExecReport {
public:
  // Makes the pipe, close-on-exec at both ends. False (errno set) when it cannot be had;
  // the report then stays silent and receive() gives 0.
  bool open() noexcept;

  // In the child, after a failed exec (or a failed step before it): sends `error`.
  // Async-signal-safe.
  void send(int error) const noexcept;

  // In the parent once the child is forked: gives up the child's end, then waits until
  // the exec has succeeded or the child has sent its error. The error number (ENOEXEC
  // for a report of 0), or 0 after a successful exec.
  int receive() noexcept;

private:
  UniqueFd read_end_;
  UniqueFd write_end_;
};

} // namespace qv

#endif
