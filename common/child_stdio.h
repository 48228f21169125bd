// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The standard descriptors a module process is started with, for callers whose own are
// not the printer's (a server that drives modules from its job threads).
#ifndef QV_CHILD_STDIO_H
#define QV_CHILD_STDIO_H

namespace qv {

// Descriptors for standard input, output and error; -1 leaves the caller's own. Each must
// be above 2 or equal to its target.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// In a child between fork and exec: puts the descriptors in place (a copy made by dup2
// is not close-on-exec). 0, or -1 with errno when one could not be. Async-signal-safe.
int apply_child_stdio(const ChildStdio &stdio) noexcept;

// In a child between fork and exec: clears close-on-exec on a descriptor the program to
// be started must inherit. Async-signal-safe.
void keep_across_exec(int fd) noexcept;

} // namespace qv

#endif
