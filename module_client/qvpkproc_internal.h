// Internals of qvpkproc, not part of the installed interface: the response header decode
// of the command exchange on memory (shared with the fuzz target), and module starts whose
// standard descriptors the caller chooses (for a server, whose own are no printer's).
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

// qvprocCanExecModule and qvprocCreateProcess with the module's standard descriptors
// taken from `stdio` (the probe's as well).
int can_exec_print_module(const ModuleStdio &stdio) noexcept;
int create_print_module(int *pid, ModuleChannel *channel, int format, int output,
                        const ModuleStdio &stdio) noexcept;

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
