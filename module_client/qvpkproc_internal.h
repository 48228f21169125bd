// Internals of qvpkproc, not part of the installed interface: the response header decode
// of the command exchange on memory (shared with the fuzz target), module starts whose
// standard descriptors the caller chooses (for a server, whose own are no printer's), and
// what the probe found, for the messages of its callers.
#ifndef QV_QVPKPROC_INTERNAL_H
#define QV_QVPKPROC_INTERNAL_H

#include <optional>
#include <span>

#include "child_stdio.h"
#include "qvpkproc.h"

namespace qvpk {

using ModuleStdio = qv::ChildStdio;

// The print module's full path, as the probe and the launch run it.
const char *print_module_path() noexcept;

// What the probe of the print module found. answer is that of qvprocCanExecModule.
// With answer 0, error is the error number of the failed exec, or 0 when the module
// itself answered that it cannot run; with answer -1, that of the failed fork or wait.
struct Probe {
  int answer;
  int error;
};

// qvprocCanExecModule, with what it found, and qvprocCreateProcess, with the module's
// standard descriptors taken from `stdio` (the probe's as well).
Probe probe_print_module(const ModuleStdio &stdio) noexcept;
// Why a probe with answer 0 found the module unusable, in the administrator's words:
// "not found", "not executable", or "not usable" (it ran and answered that it cannot).
const char *probe_fault(const Probe &probe) noexcept;
int create_print_module(int *pid, ModuleChannel *channel, int format, int output,
                        const ModuleStdio &stdio) noexcept;

// Told on the calling thread each time a response header from a module has arrived,
// whatever it says: a server that watches its modules for silence learns that one still
// answers. One watch per thread; a null `answered` ends it.
struct AnswerWatch {
  void (*answered)(void *data);
  void *data;
};
void watch_answers(AnswerWatch watch) noexcept;

inline constexpr int kResponseHeaderSize = 6;

// Each field is a little-endian 16-bit value, sign-extended.
struct ResponseHeader {
  int echo;
  int result;
  int length;
};

// nullopt only when no decode buffer could be had.
std::optional<ResponseHeader>
decode_response_header(std::span<const unsigned char, kResponseHeaderSize> raw) noexcept;

} // namespace qvpk

#endif
