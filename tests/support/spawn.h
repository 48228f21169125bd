// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The one way the tests start a filter or a module: the test's environment with an
// overlay, the standard descriptors it chooses, and what a careless caller may leave in
// place.
#ifndef QV_TEST_SPAWN_H
#define QV_TEST_SPAWN_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// What a caller may hand a filter beyond its descriptors: dispositions and limits a
// careless or busy caller leaves in place.
struct Start {
  bool ignore_sigchld = false; // SIGCHLD ignored
  bool block_signals = false;  // SIGTERM and SIGCHLD blocked
  bool no_processes = false;   // user nobody, with no process of its own allowed: every fork fails
};

// Starts `path` with `args` after the program name, this process's environment with
// `env` (NAME=value; later ones win), standard input and output on the given
// descriptors and standard error into `stderr_path`. A negative stdout_fd, or an empty
// stderr_path, leaves that descriptor closed. -1 when it cannot be started.
pid_t spawn(const std::string &path, const std::vector<std::string> &args,
            const std::vector<std::string> &env, int stdin_fd, int stdout_fd,
            const std::string &stderr_path, const Start &start = {});

} // namespace testsupport

#endif
