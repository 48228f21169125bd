// The response header decode of the command exchange, on memory (shared with the fuzz
// target; not part of the installed interface).
#ifndef QV_QVPKPROC_INTERNAL_H
#define QV_QVPKPROC_INTERNAL_H

#include <optional>
#include <span>

namespace qvpk {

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
