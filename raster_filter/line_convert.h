// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Raster lines in a colour space the raster module is not told about (it takes 8-bit grey
// and 8-bit RGB, white 0xFF), turned into one it is, white kept white. Programs that take
// raster from clients (the Printer Application) put every line through it before the
// band unit sees it.
#ifndef QV_LINE_CONVERT_H
#define QV_LINE_CONVERT_H

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <cups/raster.h>

#include "free_deleter.h"

namespace qvband {

class LineConverter {
public:
  enum class Setup { kAsIs, kConverted, kUnsupported };

  // Looks at a page's header: kAsIs for sgray_8 (and srgb_8 when `rgb` is allowed), which
  // pass unchanged; kConverted when the lines become sgray_8 or srgb_8, with the header
  // they then have in *out; kUnsupported for any other colour space, depth or colour
  // order, or when memory runs out, with the reason in why().
  //   black_8 -> sgray_8 (inverted), black_1 -> sgray_8 (one byte per pixel, inverted),
  //   cmyk_8 -> srgb_8 (each of R, G, B: 255 - min(255, C|M|Y + K)), or sgray_8 from
  //   that RGB when `rgb` is false; srgb_8 -> sgray_8 when `rgb` is false.
  Setup begin_page(const cups_page_header2_t &in, bool rgb, cups_page_header2_t *out) noexcept;

  // One line of the page, cupsBytesPerLine of the header given to begin_page (a shorter
  // line is completed with the colour space's white); the converted line lives until the
  // next call.
  std::span<const unsigned char> convert(std::span<const unsigned char> line) noexcept;

  const std::string &why() const noexcept { return why_; }

private:
  enum class Kind { kNone, kBlack8, kBlack1, kCmyk8ToRgb, kCmyk8ToGrey, kRgb8ToGrey } kind_ = Kind::kNone;
  unsigned width_ = 0;
  size_t in_bytes_ = 0;
  size_t out_bytes_ = 0;
  std::unique_ptr<unsigned char, qv::FreeDeleter> in_;
  std::unique_ptr<unsigned char, qv::FreeDeleter> out_;
  size_t in_size_ = 0;
  size_t out_size_ = 0;
  std::string why_;
};

} // namespace qvband

#endif
