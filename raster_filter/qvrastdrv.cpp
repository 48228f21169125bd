// qvrastdrv: fits every raster page into its paper at 600 dpi (white margins, centred),
// cuts it into bands of 256 lines and sends each band to the raster module.
#include "qvrastdrv.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/uio.h>

#include "pipe_io.h"
#include "free_deleter.h"

namespace {

constexpr uint32_t kBandLines = 256;
constexpr float kDotsPerInch = 600.0f;
constexpr double kPointsPerInch = 72.0;
// 200 inches, the largest page PostScript and PDF describe; 120000 dots.
constexpr float kMaxPagePoints = 14400.0f;
// 4 MiB per line (a 200-inch line of 30-byte pixels fits): a band stays at 1 GiB,
// whose byte count the data pipe writer still takes as an int.
constexpr uint32_t kMaxBytesPerLine = 1u << 22;
// A raster taller than its paper keeps its height, within the same 200 inches.
constexpr uint32_t kMaxPageLines = 120000;
// Bytes one page may send the module (an A0 page of 8-bit CMYK at 600 dpi is 2.2 GB):
// a stream cut short after a header of 1.8 KB is completed with white, and must not
// make the filter send terabytes of it.
constexpr uint64_t kMaxPageBytes = uint64_t{1} << 32;
constexpr unsigned char kWhite = 0xFF;
constexpr size_t kInfoSize = 1024;
constexpr size_t kCopiesSize = 256;

constexpr uint16_t kJobStart = 1;
constexpr uint16_t kBand = 2;
constexpr uint16_t kJobEnd = 3;
constexpr uint16_t kCancel = 4;

static_assert(uint64_t{kBandLines} * kMaxBytesPerLine <= 0x7FFFFFFF);

using BandBuffer = std::unique_ptr<unsigned char, qv::FreeDeleter>;

// Paper size in points to dots at 600 dpi, rounded to the nearest dot. The product is
// taken in single precision, as the page header holds it. False for a size that is not
// a number, negative, or beyond the largest page, which no conversion could represent.
bool points_to_dots(float points, uint32_t *dots) {
  if (!(points >= 0.0f && points <= kMaxPagePoints))
    return false;
  const double exact = static_cast<double>(points * kDotsPerInch) / kPointsPerInch + 0.5;
  *dots = static_cast<uint32_t>(exact);
  return true;
}

// Bytes of one pixel when a line is widened. Where the line is a whole number of pixels
// of whole bytes, that is cupsBytesPerLine / cupsWidth: cupsNumColors for 8-bit colours,
// and still right for deeper colours or a colour count that does not match the line.
// Pixels smaller than a byte are taken as one byte per colour, which keeps every line
// inside its widened line; a line that fits neither is not widened (0).
uint32_t widening_pixel_bytes(const cups_page_header2_t &page) {
  if (page.cupsWidth > 0 && page.cupsBytesPerLine % page.cupsWidth == 0)
    return page.cupsBytesPerLine / page.cupsWidth;
  const uint64_t colours = page.cupsNumColors;
  if (colours > 0 && page.cupsBytesPerLine <= uint64_t{page.cupsWidth} * colours)
    return page.cupsNumColors;
  return 0;
}

// Reads `bytes` bytes of raster lines in one call; what a cut-off stream leaves
// undelivered is white.
void read_run(cups_raster_t *ras, unsigned char *dst, size_t bytes) {
  if (bytes == 0)
    return;
  const size_t got = cupsRasterReadPixels(ras, dst, static_cast<unsigned>(bytes));
  if (got < bytes)
    std::memset(dst + got, kWhite, bytes - got);
}

// The page lines [first, end) of a band, cupsBytesPerLine apart in `lines`: the
// raster's share of them read in one call, white above and below it.
void fill_band_lines(cups_raster_t *ras, unsigned char *lines, const cups_page_header2_t &page,
                     const RasterPageGeometry &geo, uint64_t first, uint64_t end) {
  const size_t bpl = page.cupsBytesPerLine;
  const uint64_t raster_end = uint64_t{geo.top_margin} + page.cupsHeight;
  const uint64_t run_first = std::clamp(uint64_t{geo.top_margin}, first, end);
  const uint64_t run_end = std::clamp(raster_end, run_first, end);
  const size_t above = static_cast<size_t>(run_first - first) * bpl;
  const size_t run = static_cast<size_t>(run_end - run_first) * bpl;
  const size_t below = static_cast<size_t>(end - run_end) * bpl;
  std::memset(lines, kWhite, above);
  read_run(ras, lines + above, run);
  std::memset(lines + above + run, kWhite, below);
}

// A widened band goes out without being copied: its lines are gathered into the data
// pipe straight from the band buffer, each pair of them joined by one piece of white (the
// right margin of the one and the left margin of the next) taken from `white`, which
// holds fitted - cupsBytesPerLine bytes.
int send_widened(RasterChannel channel, const RasterPageGeometry &geo, size_t bpl, int height,
                 const unsigned char *lines, const unsigned char *white) {
  static_assert(2 * kBandLines + 1 <= IOV_MAX);
  iovec parts[2 * kBandLines + 1];
  auto *margin = const_cast<unsigned char *>(white);
  const size_t left = geo.left_offset;
  const size_t right = geo.fitted_bytes_per_line - left - bpl;
  int count = 0;
  parts[count++] = {margin, left};
  for (int k = 0; k < height; ++k) {
    parts[count++] = {const_cast<unsigned char *>(lines + static_cast<size_t>(k) * bpl), bpl};
    parts[count++] = {margin, k + 1 < height ? right + left : right};
  }
  return qvprocWriteDataV(channel, parts, count);
}

int send_band(RasterChannel channel, const RasterPageGeometry &geo, size_t bpl, int index,
              int height, const unsigned char *lines, const unsigned char *white) {
  char info[kInfoSize];
  const int n = std::snprintf(
      info, sizeof info,
      "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%u;totalBandNum=%d;nowBandPos=%d;bandheight=%d",
      geo.fitted_width, geo.page_height, geo.fitted_bytes_per_line, geo.band_count, index, height);
  const int len = std::min(n, static_cast<int>(sizeof info) - 1) + 1;
  if (qvprocWriteCommand(channel, kBand, info, len) != 0)
    return -1;
  if (geo.bytes_per_pixel != 0)
    return send_widened(channel, geo, bpl, height, lines, white);
  return qvprocWriteData(channel, lines, static_cast<int>(bpl * static_cast<uint32_t>(height)));
}

// A buffer kept from page to page of a job and replaced only by a larger one: a fresh
// band buffer of megabytes for every page would pay for all its page faults again.
class JobBuffer {
public:
  // At least `size` bytes, or null when they cannot be had.
  unsigned char *at_least(size_t size) {
    if (size > size_) {
      buf_.reset(static_cast<unsigned char *>(std::malloc(size)));
      size_ = buf_ ? size : 0;
    }
    return buf_.get();
  }

private:
  BandBuffer buf_;
  size_t size_ = 0;
};

// One page: command 1 when the job has not started, then every band, or command 4 in
// place of the next band once SIGTERM has come.
int send_page(cups_raster_t *ras, RasterChannel channel, const cups_page_header2_t &page,
              const RasterPageGeometry &geo, int *started, JobBuffer &band_buffer,
              JobBuffer &white_buffer) {
  const size_t bpl = page.cupsBytesPerLine;
  unsigned char *band = band_buffer.at_least(size_t{kBandLines} * bpl);
  unsigned char *white = nullptr;
  if (geo.bytes_per_pixel != 0) {
    const size_t margins = geo.fitted_bytes_per_line - bpl;
    white = white_buffer.at_least(margins);
    if (white != nullptr)
      std::memset(white, kWhite, margins);
  }
  if (band == nullptr || (geo.bytes_per_pixel != 0 && white == nullptr))
    return -1;
  if (*started == 0 && g_sigterm_received == 0) {
    char copies[kCopiesSize];
    const int n = std::snprintf(copies, sizeof copies, "%u", page.NumCopies);
    *started = 1;
    if (qvprocWriteCommand(channel, kJobStart, copies, n + 1) != 0)
      return -1;
  }
  for (int i = 0; i < geo.band_count; ++i) {
    if (g_sigterm_received != 0) {
      if (*started != 0)
        qvprocWriteCommand(channel, kCancel, /*payload*/ nullptr, /*len*/ 0);
      return 0;
    }
    const int height = i == geo.band_count - 1 ? geo.last_band_height : static_cast<int>(kBandLines);
    const uint64_t first = uint64_t{static_cast<uint32_t>(i)} * kBandLines;
    fill_band_lines(ras, band, page, geo, first, first + static_cast<uint32_t>(height));
    if (send_band(channel, geo, bpl, i, height, band, white) != 0)
      return -1;
  }
  return 0;
}

} // namespace

volatile sig_atomic_t g_sigterm_received = 0;

extern "C" void sigterm_handler(int /*signum*/) { g_sigterm_received = 1; }

int qvrastPageGeometry(const cups_page_header2_t *page, RasterPageGeometry *geo) {
  if (page == nullptr || geo == nullptr)
    return -1;
  uint32_t width_dots = 0;
  uint32_t length_dots = 0;
  if (!points_to_dots(page->cupsPageSize[0], &width_dots) ||
      !points_to_dots(page->cupsPageSize[1], &length_dots))
    return -1;
  const uint32_t bytes_per_line = page->cupsBytesPerLine;
  if (bytes_per_line == 0 || bytes_per_line > kMaxBytesPerLine || page->cupsHeight > kMaxPageLines)
    return -1;

  RasterPageGeometry g{};
  g.page_width = width_dots;
  g.page_height = std::max(length_dots, page->cupsHeight);
  g.top_margin = (g.page_height - page->cupsHeight) >> 1;
  const uint32_t bands = (g.page_height >> 8) + ((g.page_height & 0xFF) != 0 ? 1 : 0);
  g.band_count = static_cast<int32_t>(bands);
  g.last_band_height = bands == 0 ? 0 : static_cast<int32_t>(g.page_height - kBandLines * (bands - 1));
  g.fitted_width = page->cupsWidth;
  g.fitted_bytes_per_line = bytes_per_line;

  const uint32_t pixel = widening_pixel_bytes(*page);
  if (width_dots > page->cupsWidth && pixel > 0) {
    const uint64_t fitted = uint64_t{width_dots} * pixel;
    if (fitted > kMaxBytesPerLine)
      return -1;
    g.bytes_per_pixel = pixel;
    g.fitted_width = width_dots;
    g.fitted_bytes_per_line = static_cast<uint32_t>(fitted);
    g.left_offset = pixel * ((width_dots - page->cupsWidth) >> 1);
  }
  if (uint64_t{g.page_height} * g.fitted_bytes_per_line > kMaxPageBytes)
    return -1;
  *geo = g;
  return 0;
}

int getBandData(cups_raster_t *ras, unsigned char **band, cups_page_header2_t *band_header,
                int band_index, int band_height, const cups_page_header2_t *page) {
  if (ras == nullptr || band == nullptr || *band == nullptr || band_header == nullptr)
    return -1;
  RasterPageGeometry geo{};
  if (qvrastPageGeometry(page, &geo) != 0)
    return -1;
  if (band_index < 0 || band_height < 1 || band_height > static_cast<int>(kBandLines))
    return -1;
  const uint64_t first = uint64_t{static_cast<uint32_t>(band_index)} * kBandLines;
  const uint64_t end = first + static_cast<uint32_t>(band_height);
  if (end > geo.page_height)
    return -1;

  const size_t bpl = page->cupsBytesPerLine;
  unsigned char *lines = *band;
  fill_band_lines(ras, lines, *page, geo, first, end);

  band_header->cupsWidth = geo.fitted_width;
  band_header->cupsHeight = geo.page_height;
  band_header->cupsBytesPerLine = geo.fitted_bytes_per_line;
  if (geo.bytes_per_pixel == 0)
    return 0;

  // The wider band gets a buffer of its own, always of 256 lines, so that the one that
  // replaces it for the next band is the same size and the allocator hands it back.
  const size_t fitted = geo.fitted_bytes_per_line;
  BandBuffer wide(static_cast<unsigned char *>(std::malloc(size_t{kBandLines} * fitted)));
  if (!wide)
    return -1;
  const size_t left = geo.left_offset;
  for (size_t k = 0; k < static_cast<size_t>(band_height); ++k) {
    unsigned char *dst = wide.get() + k * fitted;
    std::memset(dst, kWhite, left);
    std::memcpy(dst + left, lines + k * bpl, bpl);
    std::memset(dst + left + bpl, kWhite, fitted - left - bpl);
  }
  std::free(*band);
  *band = wide.release();
  return 0;
}

int qvrastRunJob(int input_fd, RasterChannel channel, int *started) {
  *started = 0;
  // The job writes nowhere but into the module's pipes: SIGPIPE is held back once for
  // all of them instead of once per write.
  qv::SigpipeHold hold;
  std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> raster(
      cupsRasterOpen(input_fd, CUPS_RASTER_READ), &cupsRasterClose);
  if (!raster)
    return 0;
  int result = 0;
  cups_page_header2_t page{};
  JobBuffer band;
  JobBuffer white;
  // Once cancelled, no further header is read: the stream may still be in the middle
  // of a page, and its writer may be slow to end.
  while (result == 0 && g_sigterm_received == 0 && cupsRasterReadHeader2(raster.get(), &page) != 0) {
    if (g_sigterm_received != 0)
      break;
    RasterPageGeometry geo{};
    result = qvrastPageGeometry(&page, &geo);
    if (result == 0)
      result = send_page(raster.get(), channel, page, geo, started, band, white);
  }
  raster.reset();
  if (*started != 0) {
    if (g_sigterm_received != 0)
      qvprocWriteCommand(channel, kCancel, /*payload*/ nullptr, /*len*/ 0);
    qvprocWriteCommand(channel, kJobEnd, /*payload*/ nullptr, /*len*/ 0);
  }
  return result;
}
