// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Page fitting and band reading of the raster filter, on headers and on small rasters
// read back through libcupsimage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <unistd.h>
#include <vector>

#include "qvraster_writer.h"
#include "qvrastdrv.h"

namespace {

// NaN compares false with every number, so a plain test such as "below 0 or above the limit" lets
// it through; the refusal cases need it beside the negative and the oversized page.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One byte per pixel and one copy; the paper size is in points, 72 to the inch. At 600 dpi 595
// points are 4958.3 dots and 842 points are 7016.7 lines, which the cases below expect as 4958 and
// 7017, rounded to nearest.
cups_page_header2_t grey(unsigned width, unsigned height, float page_w, float page_l) {
  return qvraster_page_header(width, height, 1, page_w, page_l, 1);
}

// Changes only the line length and the colour count and leaves the bits-per-pixel field as it was,
// so a case can make these fields disagree. The header is taken by value, so the caller's copy
// stays untouched.
cups_page_header2_t with_depth(cups_page_header2_t h, unsigned bytes_per_line, unsigned colours) {
  h.cupsBytesPerLine = bytes_per_line;
  h.cupsNumColors = colours;
  return h;
}

// Pixels of `bits` bits (1, 2 or 4) packed into lines of whole bytes.
cups_page_header2_t packed(cups_page_header2_t h, unsigned bits, cups_cspace_t space) {
  h.cupsBitsPerColor = h.cupsBitsPerPixel = bits;
  // Rounds up to whole bytes: 4901 pixels of 4 bits are 19604 bits, or 2450.5 bytes, and give
  // 2451.
  h.cupsBytesPerLine = (h.cupsWidth * bits + 7) / 8;
  h.cupsColorSpace = space;
  return h;
}

// `geo` is filled by position, so the values in the table must follow the field order of
// RasterPageGeometry. It is compared only where `result` is 0; refused headers leave it empty.
struct GeometryCase {
  const char *name;
  cups_page_header2_t page;
  int result;
  // page_width, page_height, top, bands, last, fitted width, fitted bpl, left, pixel,
  // bits per pixel, left bits, white
  RasterPageGeometry geo;
};

TEST(RasterFit, PagesArePlacedOnTheirPaperAt600Dpi) {
  // Letter RGB, worked through: 612 × 792 points are 5100 × 6600 dots. The 5000 × 6500 raster
  // leaves (5100 - 5000) / 2 = 50 pixels, 150 bytes, on the left and 50 lines on top. 6600 lines
  // make 25 bands of 256 and a last one of 200. For packed pixels the margin is counted in bits:
  // 4901 pixels on 4958 leave 57 / 2 = 28 pixels, at 4 bits 112 bits.
  const GeometryCase cases[] = {
      {"A4 grey: one white line below, no widening", grey(4958, 7016, 595, 842), 0,
       {4958, 7017, 0, 28, 105, 4958, 4958, 0, 0, 0, 0, 0xFF}},
      {"Letter RGB: 150 bytes and 50 lines of margin", qvraster_page_header(5000, 6500, 3, 612, 792, 1), 0,
       {5100, 6600, 50, 26, 200, 5100, 15300, 150, 3, 0, 0, 0xFF}},
      {"a raster taller than its paper sets the height; 7168 lines make 28 whole bands",
       grey(4958, 7168, 595, 842), 0, {4958, 7168, 0, 28, 256, 4958, 4958, 0, 0, 0, 0, 0xFF}},
      {"a raster wider than its paper keeps its width", grey(5000, 7017, 595, 842), 0,
       {4958, 7017, 0, 28, 105, 5000, 5000, 0, 0, 0, 0, 0xFF}},
      {"a short raster sits in the middle of a tall page", grey(4958, 100, 595, 842), 0,
       {4958, 7017, 3458, 28, 105, 4958, 4958, 0, 0, 0, 0, 0xFF}},
      {"paper size 0 leaves the raster as it is", grey(100, 10, 0, 0), 0, {0, 10, 0, 1, 10, 100, 100, 0, 0, 0, 0, 0xFF}},
      {"16-bit grey widens by 2-byte pixels", with_depth(grey(4900, 7017, 595, 842), 9800, 1), 0,
       {4958, 7017, 0, 28, 105, 4958, 9916, 58, 2, 0, 0, 0xFF}},
      {"a colour count of 0 widens by the line's own pixels", with_depth(grey(4900, 7017, 595, 842), 4900, 0), 0,
       {4958, 7017, 0, 28, 105, 4958, 4958, 29, 1, 0, 0, 0xFF}},
      {"a colour count larger than the line widens by the line's own pixels",
       with_depth(grey(4900, 7017, 595, 842), 4900, 1000), 0, {4958, 7017, 0, 28, 105, 4958, 4958, 29, 1, 0, 0, 0xFF}},
      {"1-bit grey widens bit by bit on white ones", packed(grey(4900, 7017, 595, 842), 1, CUPS_CSPACE_SW), 0,
       {4958, 7017, 0, 28, 105, 4958, 620, 0, 0, 1, 29, 0xFF}},
      {"1-bit black widens on white zeros", packed(grey(4900, 7017, 595, 842), 1, CUPS_CSPACE_K), 0,
       {4958, 7017, 0, 28, 105, 4958, 620, 0, 0, 1, 29, 0x00}},
      {"4-bit CMYK pixels widen by 4 bits", packed(grey(4901, 7017, 595, 842), 4, CUPS_CSPACE_CMYK), 0,
       {4958, 7017, 0, 28, 105, 4958, 2479, 0, 0, 4, 112, 0x00}},
      {"2-bit black as wide as its paper keeps its lines, white zeros above and below",
       packed(grey(4958, 100, 595, 842), 2, CUPS_CSPACE_K), 0, {4958, 7017, 3458, 28, 105, 4958, 1240, 0, 0, 0, 0, 0x00}},
      {"1-bit lines that say 8 bits per pixel hold no whole pixels", with_depth(grey(4900, 7017, 595, 842), 613, 1),
       -1, {}},
      {"a narrow line of no whole pixels cannot be widened", with_depth(grey(10, 7017, 595, 842), 15, 1), -1, {}},
      {"a raster 200 inches tall at 600 dpi is the tallest taken", grey(1, 120000, 0, 0), 0,
       {0, 120000, 0, 469, 192, 1, 1, 0, 0, 0, 0, 0xFF}},
      {"a raster taller than 200 inches", grey(1, 120001, 0, 0), -1, {}},
      {"the tallest raster header", grey(1, 0xFFFFFFFFu, 0, 0), -1, {}},
      {"a page beyond 4 GiB", grey(65536, 120000, 0, 0), -1, {}},
      {"page width not a number", grey(100, 10, kNaN, 842), -1, {}},
      {"page length infinite", grey(100, 10, 595, kInf), -1, {}},
      {"page width negative", grey(100, 10, -595, 842), -1, {}},
      {"page length beyond 200 inches", grey(100, 10, 595, 14401), -1, {}},
      {"no bytes per line", with_depth(grey(100, 10, 595, 842), 0, 1), -1, {}},
      {"lines beyond 4 MiB", grey(5000000, 10, 595, 842), -1, {}},
      {"a widened line beyond 4 MiB", with_depth(grey(10, 10, 14400, 842), 1000, 100), -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RasterPageGeometry g{};
    // A mismatch here ends the whole test, not just this case, because the comparisons below mean
    // nothing for a page with the wrong result.
    ASSERT_EQ(qvrastPageGeometry(&c.page, &g), c.result);
    if (c.result != 0)
      continue;
    // This is the paper's width, not the line's: it is 0 when the header gives no paper size, and
    // stays 4958 when a 5000-pixel raster is wider than its paper. The width of the lines is
    // fitted_width.
    EXPECT_EQ(g.page_width, c.geo.page_width);
    EXPECT_EQ(g.page_height, c.geo.page_height);
    EXPECT_EQ(g.top_margin, c.geo.top_margin);
    EXPECT_EQ(g.band_count, c.geo.band_count);
    EXPECT_EQ(g.last_band_height, c.geo.last_band_height);
    EXPECT_EQ(g.fitted_width, c.geo.fitted_width);
    EXPECT_EQ(g.fitted_bytes_per_line, c.geo.fitted_bytes_per_line);
    EXPECT_EQ(g.left_offset, c.geo.left_offset);
    // Lines are widened either by whole bytes or by bits, so at most one of bytes_per_pixel and
    // bits_per_pixel is set in the table, together with its own offset, left_offset or left_bits.
    // All four are 0 when the line is not widened.
    EXPECT_EQ(g.bytes_per_pixel, c.geo.bytes_per_pixel);
    EXPECT_EQ(g.bits_per_pixel, c.geo.bits_per_pixel);
    EXPECT_EQ(g.left_bits, c.geo.left_bits);
    // The fill byte depends on the colour space: 0xFF where high values are light, as in grey and
    // RGB, and 0x00 for black and CMYK, where a zero means no ink.
    EXPECT_EQ(g.white, c.geo.white);
  }
}

// A raster written to a temporary file and opened for reading, header read.
class SmallRaster {
public:
  // Checks use EXPECT because the fatal ASSERT forms return from the function, which a constructor
  // does not allow. A `cut_at` of -1 keeps the whole file; any other value shortens it to that
  // many bytes.
  SmallRaster(const cups_page_header2_t &header, off_t cut_at = -1) {
    char dir_template[] = "/tmp/qvrastfit.XXXXXX";
    dir_ = mkdtemp(dir_template);
    const std::string path = dir_ + "/page.ras";
    EXPECT_EQ(qvraster_write_file(path.c_str(), &header, 1), 0);
    if (cut_at >= 0)
      std::filesystem::resize_file(path, static_cast<uintmax_t>(cut_at));
    fd_ = open(path.c_str(), O_RDONLY);
    ras_ = cupsRasterOpen(fd_, CUPS_RASTER_READ);
    EXPECT_NE(ras_, nullptr);
    // Reading the header leaves the stream at the first pixel line, where the reading of band 0
    // has to start.
    EXPECT_NE(cupsRasterReadHeader2(ras_, &page_), 0u);
    // Room for 256 lines as the raster has them, which can be less than a fitted band: the 7-pixel
    // raster gets 256 × 21 bytes here, but 256 × 48 are read back after getBandData. The reader is
    // given the address of this pointer, so whatever it leaves there must still be a block that
    // free() can release.
    band_ = static_cast<unsigned char *>(std::malloc(256 * size_t{page_.cupsBytesPerLine}));
  }
  ~SmallRaster() {
    std::free(band_);
    if (ras_ != nullptr)
      cupsRasterClose(ras_);
    // cupsRasterClose does not close the descriptor it was opened on, so that is done separately,
    // after the stream is gone.
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // A copy would free the same buffer, close the same stream and remove the same directory a
  // second time.
  SmallRaster(const SmallRaster &) = delete;
  SmallRaster &operator=(const SmallRaster &) = delete;

  cups_raster_t *ras_ = nullptr;
  unsigned char *band_ = nullptr;
  cups_page_header2_t page_{};

private:
  std::string dir_;
  int fd_ = -1;
};

// Page line y of a page of page 0's pattern placed at `top` lines and `left` bytes.
std::vector<unsigned char> placed_line(const cups_page_header2_t &page, unsigned y, unsigned top, size_t left,
                                       size_t fitted) {
  // Starts out white, so margins and lines outside the raster need no further step. `left` plus
  // the raster's line length must not exceed `fitted`, or the pattern would be written past the
  // end.
  std::vector<unsigned char> line(fitted, 0xFF);
  // The first test has to come first: y - top is unsigned and would wrap to a huge number for
  // lines in the top margin.
  if (y >= top && y - top < page.cupsHeight)
    qvraster_pattern_line(0, y - top, line.data() + left, page.cupsBytesPerLine);
  return line;
}

TEST(RasterFit, EveryBandHoldsItsLinesAtTheirOffsets) {
  // 7 RGB pixels × 300 lines on paper of 16 × 400 dots: 50 lines and 4 pixels of margin
  // above and to the left, two bands.
  SmallRaster r(qvraster_page_header(7, 300, 3, 1.92f, 48.0f, 1));
  // 1.92 points at 600 dpi are 16 pixels, at 3 bytes each 48. The left margin is (16 - 7) / 2 = 4
  // pixels, rounded down, hence the 12 bytes below.
  const size_t fitted = 48;
  for (int band = 0; band < 2; ++band) {
    SCOPED_TRACE(band);
    const int height = band == 0 ? 256 : 144;
    // The reader writes the fitted width, height and line length into this header, so each band
    // starts from a fresh copy while r.page_ keeps the raster's own values.
    cups_page_header2_t band_header = r.page_;
    ASSERT_EQ(getBandData(r.ras_, &r.band_, &band_header, band, height, &r.page_), 0);
    EXPECT_EQ(band_header.cupsWidth, 16u);
    EXPECT_EQ(band_header.cupsHeight, 400u);
    EXPECT_EQ(band_header.cupsBytesPerLine, fitted);
    for (int k = 0; k < height; ++k) {
      const auto want = placed_line(r.page_, static_cast<unsigned>(band * 256 + k), 50, 12, fitted);
      ASSERT_EQ(std::vector<unsigned char>(r.band_ + k * fitted, r.band_ + (k + 1) * fitted), want) << "line " << k;
    }
  }
}

TEST(RasterFit, LinesTheStreamDoesNotDeliverAreWhite) {
  // 300 lines of 100 bytes, cut 260 lines in: the first band is whole, the second
  // holds no line past the cut, and no byte of it is left unset.
  const auto header = grey(100, 300, 0, 0);
  // The file is 4 bytes of sync word, the 1796-byte page header and then the lines uncompressed,
  // so this keeps exactly 260 whole lines.
  SmallRaster r(header, /*cut_at*/ 4 + 1796 + 260 * 100);
  for (int band = 0; band < 2; ++band) {
    const int height = band == 0 ? 256 : 44;
    cups_page_header2_t band_header = r.page_;
    ASSERT_EQ(getBandData(r.ras_, &r.band_, &band_header, band, height, &r.page_), 0);
    for (int k = 0; k < height; ++k) {
      const unsigned y = static_cast<unsigned>(band * 256 + k);
      const std::vector<unsigned char> got(r.band_ + k * 100, r.band_ + (k + 1) * 100);
      const std::vector<unsigned char> white(100, 0xFF);
      if (band == 0)
        ASSERT_EQ(got, placed_line(r.page_, y, 0, 0, 100)) << "line " << y;
      else if (y >= 260)
        ASSERT_EQ(got, white) << "line " << y;
      else
        ASSERT_TRUE(got == white || got == placed_line(r.page_, y, 0, 0, 100)) << "line " << y;
    }
  }
}

TEST(RasterFit, BandReaderRefusesMissingOrOutOfRangeArguments) {
  SmallRaster r(grey(10, 300, 0, 0));
  cups_page_header2_t band_header = r.page_;
  // A null buffer behind a valid pointer is a different case from a null pointer to the buffer;
  // both are tried below.
  unsigned char *none = nullptr;
  cups_page_header2_t bad_paper = r.page_;
  bad_paper.cupsPageSize[1] = kNaN;
  // 300 lines make band 0 of 256 lines and band 1 of 44, so index 2 is the first one past the page
  // and a height of 45 is one line too many for the last band.
  static const struct {
    const char *name;
    int index, height;
  } ranges[] = {{"negative band", -1, 256}, {"band past the page", 2, 1},  {"last band too tall", 1, 45},
                {"height 0", 0, 0},         {"height 257", 0, 257}};
  EXPECT_EQ(getBandData(nullptr, &r.band_, &band_header, 0, 256, &r.page_), -1);
  EXPECT_EQ(getBandData(r.ras_, nullptr, &band_header, 0, 256, &r.page_), -1);
  EXPECT_EQ(getBandData(r.ras_, &none, &band_header, 0, 256, &r.page_), -1);
  EXPECT_EQ(getBandData(r.ras_, &r.band_, nullptr, 0, 256, &r.page_), -1);
  EXPECT_EQ(getBandData(r.ras_, &r.band_, &band_header, 0, 256, nullptr), -1);
  EXPECT_EQ(getBandData(r.ras_, &r.band_, &band_header, 0, 256, &bad_paper), -1);
  for (const auto &c : ranges) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getBandData(r.ras_, &r.band_, &band_header, c.index, c.height, &r.page_), -1);
  }
}

} // namespace
