// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The driver's PPD as the spooler's raster filter reads it: each colour mode gives the
// 8-bit, 600 dpi page format that qvrastdrv takes, white as 0xFF.
#include <gtest/gtest.h>

#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "unique_fd.h"

namespace {

using qvtest::TempDir;

// One A4 page, white but for a mid-grey square; the reader rebuilds the missing xref.
constexpr const char kPdf[] =
    "%PDF-1.4\n"
    "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n"
    "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n"
    "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 4 0 R>> endobj\n"
    "4 0 obj <</Length 26>> stream\n"
    "0.5 g 100 100 200 200 re f\n"
    "endstream endobj\n"
    "trailer <</Root 1 0 R>>\n"
    "%%EOF\n";

// Runs the real filter once per colour mode and reads its output back through libcups, so the
// header and the pixels are checked as a driver would receive them.
TEST(DriverPpd, ColourModesGiveEightBitWhiteIsFfRasterAt600Dpi) {
  TempDir dir;
  const std::string pdf = dir.write("page.pdf", kPdf);

  struct Case {
    const char *mode;
    unsigned color_space;
    unsigned bits_per_pixel;
  } const cases[] = {
      {"Color", CUPS_CSPACE_RGB, 24},
      {"Gray", CUPS_CSPACE_SW, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string raster = dir.file(std::string(c.mode) + ".ras");
    // The arguments follow the CUPS filter order: job id, user, title, copies, options, file. PPD
    // is set for this one command only, and the single quotes keep blanks in the paths from
    // splitting words.
    const std::string command = std::string("PPD='") + QV_DRIVER_PPD + "' '" + QV_PDFTORASTER +
                                "' 1 user title 1 QVColorMode=" + c.mode + " '" + pdf + "' >'" + raster +
                                "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const qv::UniqueFd fd(open(raster.c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    // Declared after `fd`, so the stream is closed before the descriptor it reads from. A failed
    // open leaves it null, which the check below catches.
    const std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> stream(
        cupsRasterOpen(fd.get(), CUPS_RASTER_READ), &cupsRasterClose);
    cups_page_header2_t header;
    ASSERT_TRUE(stream && cupsRasterReadHeader2(stream.get(), &header));
    EXPECT_EQ(header.cupsColorSpace, c.color_space);
    EXPECT_EQ(header.cupsBitsPerColor, 8u);
    EXPECT_EQ(header.cupsBitsPerPixel, c.bits_per_pixel);
    EXPECT_EQ(header.HWResolution[0], 600u);
    EXPECT_EQ(header.HWResolution[1], 600u);

    std::vector<unsigned char> line(header.cupsBytesPerLine);
    unsigned char darkest = 0xFF;
    bool first_white = false;
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      ASSERT_EQ(cupsRasterReadPixels(stream.get(), line.data(), header.cupsBytesPerLine), header.cupsBytesPerLine);
      // The square starts 100 points in from the left and bottom edges, so the first byte of row 0
      // belongs to blank paper.
      if (y == 0)
        first_white = line[0] == 0xFF;
      // The minimum runs over all bytes of the row, so in the 24-bit mode each channel counts.
      darkest = std::min(darkest, *std::ranges::min_element(line));
    }
    EXPECT_TRUE(first_white) << "the page's corner is white, 0xFF";
    // Half grey is about 0x80; the bounds 0x40 and 0xC0 leave room for colour conversion on both
    // sides.
    EXPECT_LT(darkest, 0xC0) << "the grey square shows";
    EXPECT_GT(darkest, 0x40) << "the grey square is not black";
  }
}

}  // namespace
