// What a filter makes sure of before it opens anything: descriptors 0 to 2 in place, and
// the signal dispositions its handling of child processes depends on.
#ifndef QV_PROCESS_START_H
#define QV_PROCESS_START_H

namespace qv {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for reading on 0,
// for writing on 1 and 2), so that no pipe or file opened later lands on a standard
// descriptor; sets SIGCHLD to its default disposition (an inherited "ignore" makes the
// kernel reap children itself, and every wait for a module fails); and unblocks SIGTERM
// and SIGCHLD. Returns 0, or -1 when a closed descriptor could not be filled.
int prepare_filter_process() noexcept;

} // namespace qv

#endif
