// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The PPD text scan of the job attribute builder, over memory, so that tests and the
// fuzz target can hand it strings. Internal to the document filter; not installed.
#ifndef QV_PPD_SCAN_H
#define QV_PPD_SCAN_H

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ppd_scan {

// One read of the 1024-byte line buffer takes at most this many characters.
inline constexpr std::size_t kMaxPiece = 1023;
inline constexpr std::size_t kMaxKeyword = 255;
inline constexpr std::size_t kMaxValue = 255;
inline constexpr std::size_t kMaxSection = 4094;
// Larger than any printer's PPD: a bigger file is no PPD of this driver.
inline constexpr long long kMaxFileSize = 16LL * 1024 * 1024;

// Keyword and value read from one line piece; both are empty when the line is no
// candidate, and either may be empty when the line is malformed.
struct LineFields {
  std::string keyword;
  std::string_view value;  // a view into the piece
};

// The section-1 text and the number of lines accepted so far.
struct Section {
  std::string text;
  long accepted = 0;
};

// The fields of one line piece as the line reader delivers it (newline included when
// the line fitted). The piece ends at its first NUL, as a C string would.
LineFields read_line(std::string_view piece);

// Reads one line piece and, when its keyword is a driver keyword, counts it as accepted
// and appends its entry to section.text if that keeps the text within kMaxSection.
// May throw std::bad_alloc.
void scan_piece(std::string_view piece, Section &section);

// Reads the file at `path` through the 1024-byte line buffer and scans every piece.
// Nothing when the file cannot be opened, is not a regular file (a device or a pipe
// may never end) or is larger than kMaxFileSize, and nothing once *stop is found
// non-zero between two pieces (stop may be null). May throw std::bad_alloc.
std::optional<Section> scan_file(const char *path, const volatile std::sig_atomic_t *stop = nullptr);

// Cuts a whole text into pieces the way the line reader would (each ends after a
// newline or after kMaxPiece characters) and scans them in order.
// May throw std::bad_alloc.
Section scan_text(std::string_view text);

}  // namespace qv::ppd_scan

#endif
