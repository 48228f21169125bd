// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Colour conversion of raster lines: simple and naive on purpose (no colour management),
// enough that a page in a colour space the printer does not list prints with its white
// white and its black black.
#include "line_convert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qvband.h"

namespace qvband {
namespace {

// The widest raster line taken, in pixels: 200 inches at 600 dpi, as the band unit's.
constexpr unsigned kMaxWidth = 200 * 600;

// The weights add up to 100 and the 50 rounds to nearest, so white stays 255 (25550 / 100) and
// pure red gives 77 (7700 / 100).
unsigned char grey_of(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>((r * 30 + g * 59 + b * 11 + 50) / 100);
}

// The sum is tested first because the unsigned subtraction would wrap: ink 50 with black 30 gives
// 175, ink 200 with black 100 gives 0.
unsigned char minus(unsigned ink, unsigned black) { return static_cast<unsigned char>(ink + black >= 255 ? 0 : 255 - ink - black); }

// Buffers only grow, so later pages reuse them. The old contents are not carried over, and when
// malloc fails the old buffer and its size stay as they were.
bool grow(std::unique_ptr<unsigned char, qv::FreeDeleter> &buffer, size_t &size, size_t want) {
  if (size >= want)
    return true;
  void *bigger = std::malloc(want);
  if (bigger == nullptr)
    return false;
  buffer.reset(static_cast<unsigned char *>(bigger));
  size = want;
  return true;
}

} // namespace

LineConverter::Setup LineConverter::begin_page(const cups_page_header2_t &in, bool rgb,
                                               cups_page_header2_t *out) noexcept {
  const uint32_t space = raw_value(in.cupsColorSpace);
  const uint32_t order = raw_value(in.cupsColorOrder);
  const uint32_t bits = in.cupsBitsPerColor;
  const uint32_t pixel = in.cupsBitsPerPixel;
  // Cleared first, so that convert() hands lines back untouched on every path that does not set up
  // a conversion.
  kind_ = Kind::kNone;
  why_.clear();
  if (order == CUPS_ORDER_CHUNKED && bits == 8 && pixel == 8 && space == CUPS_CSPACE_SW)
    return Setup::kAsIs;
  if (order == CUPS_ORDER_CHUNKED && bits == 8 && pixel == 24 && space == CUPS_CSPACE_SRGB && rgb)
    return Setup::kAsIs;

  const bool chunked = order == CUPS_ORDER_CHUNKED;
  // Colour space, depth and pixel size must all match, since the loops in convert() rely on
  // exactly these layouts.
  if (chunked && space == CUPS_CSPACE_K && bits == 8 && pixel == 8)
    kind_ = Kind::kBlack8;
  else if (chunked && space == CUPS_CSPACE_K && bits == 1 && pixel == 1)
    kind_ = Kind::kBlack1;
  else if (chunked && space == CUPS_CSPACE_CMYK && bits == 8 && pixel == 32)
    kind_ = rgb ? Kind::kCmyk8ToRgb : Kind::kCmyk8ToGrey;
  else if (chunked && space == CUPS_CSPACE_SRGB && bits == 8 && pixel == 24)
    kind_ = Kind::kRgb8ToGrey;
  const bool to_rgb = kind_ == Kind::kCmyk8ToRgb;
  // The fewest bytes that hold the pixels, rounded up: 10 pixels of 1 bit need 2. The product is
  // taken in 64 bits so that a huge width cannot wrap. Longer, padded lines are accepted.
  const uint64_t least = (uint64_t{in.cupsWidth} * pixel + 7) / 8;
  if (kind_ == Kind::kNone || in.cupsWidth == 0 || in.cupsWidth > kMaxWidth || in.cupsBytesPerLine < least) {
    kind_ = Kind::kNone;
    char text[160];
    std::snprintf(text, sizeof text,
                  "raster in colour space %u with %u bits per colour, %u per pixel, colour order %u, is not taken "
                  "(the printer takes sgray_8%s)",
                  static_cast<unsigned>(space), static_cast<unsigned>(bits), static_cast<unsigned>(pixel),
                  static_cast<unsigned>(order), rgb ? " and srgb_8" : "");
    why_ = text;
    return Setup::kUnsupported;
  }
  width_ = in.cupsWidth;
  in_bytes_ = in.cupsBytesPerLine;
  // Converted lines carry no padding, whatever the source had.
  out_bytes_ = size_t{width_} * (to_rgb ? 3 : 1);
  // in_ is used only to complete short lines, but is made ready here because convert() has no way
  // to report a failure.
  if (!grow(in_, in_size_, in_bytes_) || !grow(out_, out_size_, out_bytes_)) {
    kind_ = Kind::kNone;
    why_ = "no memory is left for converting the raster's colours";
    return Setup::kUnsupported;
  }
  *out = in;
  // Only the fields that describe the pixels change; size, resolution and the rest stay as copied
  // from the source header.
  out->cupsColorSpace = to_rgb ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW;
  out->cupsBitsPerColor = 8;
  out->cupsBitsPerPixel = to_rgb ? 24 : 8;
  out->cupsNumColors = to_rgb ? 3 : 1;
  out->cupsBytesPerLine = static_cast<unsigned>(out_bytes_);
  return Setup::kConverted;
}

std::span<const unsigned char> LineConverter::convert(std::span<const unsigned char> line) noexcept {
  if (kind_ == Kind::kNone)
    return line;
  // A whole line is read where it is; a short one is completed first with white in the
  // source's own terms (no ink).
  const unsigned char *src = line.data();
  if (line.size() < in_bytes_) {
    unsigned char *whole = in_.get();
    std::memcpy(whole, line.data(), line.size());
    // White is full light in RGB but no ink in the black and CMYK spaces, hence 0xFF or 0.
    std::memset(whole + line.size(), kind_ == Kind::kRgb8ToGrey ? 0xFF : 0, in_bytes_ - line.size());
    src = whole;
  }
  unsigned char *dst = out_.get();
  switch (kind_) {
  case Kind::kBlack8:
    for (unsigned x = 0; x < width_; ++x)
      dst[x] = static_cast<unsigned char>(255 - src[x]);
    break;
  case Kind::kBlack1:
    // The leftmost pixel is the highest bit: x = 10 reads byte 1 with mask 0x20. A set bit is ink
    // and becomes 0.
    for (unsigned x = 0; x < width_; ++x)
      dst[x] = (src[x / 8] & (0x80 >> (x % 8))) != 0 ? 0 : 255;
    break;
  case Kind::kCmyk8ToRgb:
    for (unsigned x = 0; x < width_; ++x) {
      // Four source bytes, C, M, Y and K, become three: each ink darkens its opposite light, and
      // black darkens all three.
      const unsigned char *p = src + 4 * size_t{x};
      dst[3 * size_t{x}] = minus(p[0], p[3]);
      dst[3 * size_t{x} + 1] = minus(p[1], p[3]);
      dst[3 * size_t{x} + 2] = minus(p[2], p[3]);
    }
    break;
  case Kind::kCmyk8ToGrey:
    for (unsigned x = 0; x < width_; ++x) {
      const unsigned char *p = src + 4 * size_t{x};
      // Goes through the same RGB as the colour case: K = 55 alone gives 200 in each channel and
      // so grey 200.
      dst[x] = grey_of(minus(p[0], p[3]), minus(p[1], p[3]), minus(p[2], p[3]));
    }
    break;
  case Kind::kRgb8ToGrey:
    for (unsigned x = 0; x < width_; ++x)
      dst[x] = grey_of(src[3 * size_t{x}], src[3 * size_t{x} + 1], src[3 * size_t{x} + 2]);
    break;
  case Kind::kNone:
    break;
  }
  // The span points into out_, so the next call overwrites it, and a later begin_page() may free
  // it when the buffer grows.
  return {dst, out_bytes_};
}

} // namespace qvband
