// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Raster lines in colour spaces the raster module is not told about, turned into 8-bit
// grey or RGB with white kept white; what cannot be turned is refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_convert.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Outcome = qvband::LineConverter::Setup;

// Fields not set here, cupsNumColors among them, stay 0, so the expected results have to come from
// the space, order, bit depths and width alone. Lines are rounded up to whole bytes: 10 pixels of
// 1 bit take 2.
cups_page_header2_t header(cups_cspace_t space, unsigned bits_per_colour, unsigned bits_per_pixel, unsigned width,
                           cups_order_t order = CUPS_ORDER_CHUNKED) {
  cups_page_header2_t h{};
  h.cupsColorSpace = space;
  h.cupsColorOrder = order;
  h.cupsBitsPerColor = bits_per_colour;
  h.cupsBitsPerPixel = bits_per_pixel;
  h.cupsWidth = width;
  h.cupsHeight = 10;
  h.cupsBytesPerLine = (width * bits_per_pixel + 7) / 8;
  return h;
}

TEST(LineConvert, ConvertsToGreyOrRgbKeepingWhiteWhite) {
  // `rgb` says whether RGB may be the target. Ink turns into light by subtraction, so black 128
  // gives 255 - 128 = 127. For CMYK, K is added to each colour and capped at 255: 200, 0, 0, 100
  // gives 0, 155, 155. Pure cyan in grey gives 179, as only the red share, about 30 percent, is
  // lost.
  struct Case {
    const char *name;
    cups_page_header2_t in;
    bool rgb;
    Bytes line;
    Outcome setup;
    cups_cspace_t space; // of the converted header
    Bytes want;
  } const cases[] = {
      {"sgray_8 passes", header(CUPS_CSPACE_SW, 8, 8, 3), true, {0, 128, 255}, Outcome::kAsIs, CUPS_CSPACE_SW,
       {0, 128, 255}},
      {"srgb_8 passes", header(CUPS_CSPACE_SRGB, 8, 24, 1), true, {1, 2, 3}, Outcome::kAsIs, CUPS_CSPACE_SRGB, {1, 2, 3}},
      {"black_8 is inverted", header(CUPS_CSPACE_K, 8, 8, 3), true, {0, 128, 255}, Outcome::kConverted, CUPS_CSPACE_SW,
       {255, 127, 0}},
      // 10 pixels: 1000 0001 | 01.. ....; the last bits past the width are ignored
      {"black_1 becomes a byte per pixel", header(CUPS_CSPACE_K, 1, 1, 10), true, {0x81, 0x7F}, Outcome::kConverted,
       CUPS_CSPACE_SW, {0, 255, 255, 255, 255, 255, 255, 0, 255, 0}},
      // C M Y K per pixel: no ink, full K, C+K beyond 255, C only
      {"cmyk_8 becomes srgb_8", header(CUPS_CSPACE_CMYK, 8, 32, 4), true,
       {0, 0, 0, 0, 0, 0, 0, 255, 200, 0, 0, 100, 255, 0, 0, 0}, Outcome::kConverted, CUPS_CSPACE_SRGB,
       {255, 255, 255, 0, 0, 0, 0, 155, 155, 0, 255, 255}},
      {"cmyk_8 becomes sgray_8 where RGB is not taken", header(CUPS_CSPACE_CMYK, 8, 32, 2), false,
       {0, 0, 0, 0, 255, 0, 0, 0}, Outcome::kConverted, CUPS_CSPACE_SW, {255, 179}},
      {"srgb_8 becomes sgray_8 where RGB is not taken", header(CUPS_CSPACE_SRGB, 8, 24, 2), false,
       {255, 255, 255, 0, 0, 0}, Outcome::kConverted, CUPS_CSPACE_SW, {255, 0}},
      {"a short line is completed with white", header(CUPS_CSPACE_K, 8, 8, 4), true, {255}, Outcome::kConverted,
       CUPS_CSPACE_SW, {0, 255, 255, 255}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new converter for each case keeps the setup of one page from hiding a fault in the next.
    qvband::LineConverter convert;
    cups_page_header2_t out{};
    // begin_page has to run before convert, since it settles from the header how the lines will be
    // turned.
    ASSERT_EQ(convert.begin_page(c.in, c.rgb, &out), c.setup) << convert.why();
    // A page that passes as it is has no converted header to compare, only its line.
    if (c.setup == Outcome::kConverted) {
      EXPECT_EQ(out.cupsColorSpace, c.space);
      EXPECT_EQ(out.cupsBitsPerColor, 8u);
      // The line length follows from the page width, not from the input: the short line holds 1
      // byte but must still come out as 4.
      EXPECT_EQ(out.cupsBytesPerLine, c.want.size());
      // Checks that the pixel size agrees with the line length: 4 pixels of 24 bits are 12 bytes,
      // so an RGB line labelled with 8 bits per pixel would fail.
      EXPECT_EQ(out.cupsBitsPerPixel * out.cupsWidth / 8, c.want.size());
    }
    const auto line = convert.convert(c.line);
    EXPECT_EQ(Bytes(line.begin(), line.end()), c.want);
  }
}

// In order: 16-bit grey, 1-bit CMYK, Adobe RGB, planar colour order and a page of no width. RGB is
// allowed as a target throughout, so none of them is refused merely for lack of it.
TEST(LineConvert, RefusesWhatItCannotTurnWithTheReason) {
  const cups_page_header2_t cases[] = {
      header(CUPS_CSPACE_SW, 16, 16, 8),
      header(CUPS_CSPACE_CMYK, 1, 4, 8),
      header(CUPS_CSPACE_ADOBERGB, 8, 24, 8),
      header(CUPS_CSPACE_CMYK, 8, 8, 8, CUPS_ORDER_PLANAR),
      header(CUPS_CSPACE_K, 8, 8, 0),
  };
  for (const cups_page_header2_t &in : cases) {
    SCOPED_TRACE(std::to_string(in.cupsColorSpace) + "/" + std::to_string(in.cupsBitsPerColor));
    qvband::LineConverter convert;
    cups_page_header2_t out{};
    EXPECT_EQ(convert.begin_page(in, true, &out), Outcome::kUnsupported);
    // Only the shared part of the message is compared, the one that tells the user which formats
    // would work.
    EXPECT_NE(convert.why().find("the printer takes sgray_8 and srgb_8"), std::string::npos) << convert.why();
  }
}

} // namespace
