// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// What a filter makes sure of before it opens anything: descriptors 0 to 2 in place, and
// the signal dispositions its handling of child processes depends on.
#ifndef QV_PROCESS_START_H
#define QV_PROCESS_START_H

namespace qv {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for reading on 0,
// for writing on 1 and 2), so that no pipe or file opened later lands on a standard
// descriptor; sets SIGCHLD to its default disposition (an inherited "ignore" makes the
// kernel reap children itself, and every wait for a module fails); and unblocks SIGTERM
// and SIGCHLD. Returns null, or what could not be done, as a filter's message says it
// (the first step that failed; the later ones are still tried).
const char *prepare_filter_process() noexcept;

} // namespace qv

#endif
