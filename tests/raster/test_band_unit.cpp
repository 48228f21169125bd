// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The band unit fed line by line, as a program that gets one raster line at a time
// does, against the raster filter's own page loop: the same commands and band bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "qvband.h"
#include "qvraster_writer.h"
#include "qvrastdrv.h"
#include "raster_job_support.h"
#include "unique_fd.h"

namespace {

using rastertest::TempDir;

// Every command and band byte as the module would read them, in order.
class MemorySink final : public qvband::Sink {
public:
  // One command and the band bytes sent after it. For a command with no data() call behind it,
  // data stays empty, so entries of both routes can be compared field by field.
  struct Entry {
    uint16_t code;
    std::string payload;
    std::string data;
  };
  int command(uint16_t code, const void *payload, int len) noexcept override {
    // The length is passed on, as the payload holds a NUL that a plain C string copy would drop.
    entries.push_back({code, std::string(static_cast<const char *>(payload), static_cast<size_t>(len)), {}});
    return 0;
  }
  int data(struct iovec *parts, int count) noexcept override {
    // data() carries no code, so its bytes belong to the last command; a command() must have come
    // first, or back() has no entry to return. Joining the parts lets the two routes cut a band
    // into different pieces and still compare equal.
    for (int i = 0; i < count; ++i)
      entries.back().data.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
    return 0;
  }
  std::vector<Entry> entries;
};

// One line at a time from libcupsimage into the band unit.
std::vector<MemorySink::Entry> pushed_line_by_line(const std::string &path) {
  MemorySink sink;
  qv::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Declared after fd, so it is destroyed before it: the raster stream is closed while its
  // descriptor is still open.
  std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> ras(cupsRasterOpen(fd.get(), CUPS_RASTER_READ),
                                                                  &cupsRasterClose);
  qvband::BandSender job(sink);
  cups_page_header2_t page{};
  // A file that cannot be opened as a raster gives no pages, and the job is then ended without
  // one.
  while (ras && cupsRasterReadHeader2(ras.get(), &page) != 0) {
    EXPECT_EQ(job.begin_page(page), 0) << job.error();
    std::vector<unsigned char> line(page.cupsBytesPerLine);
    for (unsigned y = 0; y < page.cupsHeight; ++y) {
      EXPECT_EQ(cupsRasterReadPixels(ras.get(), line.data(), page.cupsBytesPerLine), page.cupsBytesPerLine);
      EXPECT_EQ(job.push_line(line), 0) << job.error();
    }
    // One sender serves the whole file: begin_page, cupsHeight lines and end_page for each page,
    // then a single end_job.
    EXPECT_EQ(job.end_page(), 0) << job.error();
  }
  EXPECT_EQ(job.end_job(), 0);
  return sink.entries;
}

std::vector<MemorySink::Entry> through_the_filter_loop(const std::string &path) {
  MemorySink sink;
  qv::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  RasterJobOutcome outcome;
  EXPECT_EQ(qvrastSendJob(fd.get(), sink, /*messages_fd*/ -1, &outcome), 0) << outcome.error;
  return sink.entries;
}

cups_page_header2_t cmyk(unsigned width, unsigned height, float page_w, float page_l) {
  return qvraster_with_colours(qvraster_page_header(width, height, 1, page_w, page_l, 2), 4, 8, CUPS_CSPACE_CMYK);
}

// With a width of 333 the last byte of a line holds just 5 pixels, since 333 = 41 * 8 + 5.
cups_page_header2_t one_bit_black(unsigned width, unsigned height, float page_w, float page_l) {
  return qvraster_with_colours(qvraster_page_header(width, height, 1, page_w, page_l, 1), 1, 1, CUPS_CSPACE_K);
}

TEST(BandUnit, LineByLineGivesTheFilterLoopsBytes) {
  // Paper sizes are in points at 600 dpi, so 612 is 5100 pixels. The 5000 pixel Letter raster
  // leaves 50 on either side, 120 pixels lie on paper 1200 wide, and 1500 lines meet paper of 600.
  const struct {
    const char *name;
    std::vector<cups_page_header2_t> pages;
  } fixtures[] = {
      {"grey A4", {qvraster_page_header(4958, 7016, 1, 595, 842, 1)}},
      {"RGB Letter, centred", {qvraster_page_header(5000, 6500, 3, 612, 792, 1)}},
      {"CMYK, two pages", {cmyk(500, 700, 72, 72), cmyk(600, 600, 72, 72)}},
      {"a narrow page on wide paper", {qvraster_page_header(120, 900, 1, 144, 108, 3)}},
      {"a page taller than its paper", {qvraster_page_header(600, 1500, 3, 72, 72, 1)}},
      {"1-bit black, widened bit by bit", {one_bit_black(333, 700, 72, 72)}},
  };
  for (const auto &f : fixtures) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string path = dir.file("job.ras");
    ASSERT_EQ(qvraster_write_file(path.c_str(), f.pages.data(), static_cast<int>(f.pages.size())), 0);
    const auto filter = through_the_filter_loop(path);
    const auto pushed = pushed_line_by_line(path);
    // Fatal, because the loop below indexes both lists by the filter's count.
    ASSERT_EQ(pushed.size(), filter.size());
    for (size_t i = 0; i < filter.size(); ++i) {
      EXPECT_EQ(pushed[i].code, filter[i].code) << "command " << i;
      EXPECT_EQ(pushed[i].payload, filter[i].payload) << "command " << i;
      EXPECT_TRUE(pushed[i].data == filter[i].data) << "band bytes of command " << i;
    }
    // And both are the pages placed on their paper, as worked out line by line.
    if (f.pages[0].cupsBitsPerPixel >= 8) {
      // Runs on across pages, skipping commands that carry no band. The 1-bit page does not get
      // here; for it the test shows that the two routes agree.
      size_t band = 0;
      for (const auto &page : rastertest::expected_pages(path))
        for (const auto &want : page.bands) {
          while (band < filter.size() && filter[band].code != qvband::kBand)
            ++band;
          ASSERT_LT(band, filter.size());
          const auto &got = filter[band++];
          // The expected info string ends in its NUL as a transcript writes it, "\x00".
          EXPECT_EQ(got.payload, want.info.substr(0, want.info.size() - 4) + std::string(1, '\0'));
          EXPECT_EQ(rastertest::crc_hex(reinterpret_cast<const unsigned char *>(got.data.data()), got.data.size()),
                    want.crc);
        }
    }
  }
}

} // namespace
