// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The end of a module process that was told to end (its end command sent, its pipes
// closed, its job cancelled) and has not yet: one grace for every module, then SIGKILL.
#ifndef QV_MODULE_END_H
#define QV_MODULE_END_H

#include <sys/types.h>

namespace qv {

// How long a module told to end may take to end by itself. It may still have its last
// command to read (240, or the raster module's 3), and on a loaded machine it may simply
// not have run yet: killed, it would leave the printer in the middle of a job.
inline constexpr long kModuleEndGraceMs = 2000;

// CLOCK_MONOTONIC in milliseconds: the clock the grace is measured by.
long monotonic_ms() noexcept;

// Whether the caller reaps the module, or leaves its status for the wait of the thread
// that owns it (a watcher beside that thread).
enum class Reap { kYes, kNo };

// Gives the module `pid` the grace above to end by itself, then kills it with SIGKILL.
// With Reap::kYes it is reaped either way and its wait status goes to *status (when
// given; 0 when it could not be waited for); with Reap::kNo it is left as it is once it
// has ended. True when nothing had to be killed (the module ended, or is no longer this
// process's to wait for), false when it was killed. Signals do not shorten the grace.
bool end_module(pid_t pid, int *status, Reap reap) noexcept;

// end_module for a module whose grace began earlier: what is left of it, `grace_ms`
// (0 to kModuleEndGraceMs; a module already waited for that long is killed at once).
bool end_module(pid_t pid, int *status, Reap reap, long grace_ms) noexcept;

} // namespace qv

#endif
