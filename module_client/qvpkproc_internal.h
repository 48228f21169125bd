// The probe's findings for the document filter's messages, and the response header decode
// of the command exchange, on memory (shared with the fuzz target; not part of the
// installed interface).
#ifndef QV_QVPKPROC_INTERNAL_H
#define QV_QVPKPROC_INTERNAL_H

#include <optional>
#include <span>

namespace qvpk {

// What the probe of the print module found. answer is that of qvprocCanExecModule.
// With answer 0, error is the error number of the failed exec, or 0 when the module
// itself answered that it cannot run; with answer -1, that of the failed fork or wait.
struct Probe {
  int answer;
  int error;
};
Probe probe_print_module() noexcept;

// The program the probe and the launch start.
const char *print_module_path() noexcept;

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
