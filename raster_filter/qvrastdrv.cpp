// qvrastdrv: fits every raster page into its paper at 600 dpi (white margins, centred),
// cuts it into bands of 256 lines and sends each band to the raster module.
#include "qvrastdrv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kBandLines = 256;
constexpr float kDotsPerInch = 600.0f;
constexpr double kPointsPerInch = 72.0;
// 200 inches, the largest page PostScript and PDF describe; 120000 dots.
constexpr float kMaxPagePoints = 14400.0f;
// 4 MiB per line (a 200-inch line of 30-byte pixels fits): a band stays at 1 GiB,
// whose byte count the data pipe writer still takes as an int.
constexpr uint32_t kMaxBytesPerLine = 1u << 22;
constexpr unsigned char kWhite = 0xFF;
constexpr size_t kInfoSize = 1024;
constexpr size_t kCopiesSize = 256;

constexpr uint16_t kJobStart = 1;
constexpr uint16_t kBand = 2;
constexpr uint16_t kJobEnd = 3;
constexpr uint16_t kCancel = 4;

static_assert(uint64_t{kBandLines} * kMaxBytesPerLine <= 0x7FFFFFFF);

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using BandBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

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

int send_band(RasterChannel channel, const cups_page_header2_t &band_header,
              const RasterPageGeometry &geo, int index, int height, const unsigned char *data) {
  char info[kInfoSize];
  const int n = std::snprintf(
      info, sizeof info,
      "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%u;totalBandNum=%d;nowBandPos=%d;bandheight=%d",
      band_header.cupsWidth, band_header.cupsHeight, band_header.cupsBytesPerLine,
      geo.band_count, index, height);
  const int len = std::min(n, static_cast<int>(sizeof info) - 1) + 1;
  if (qvprocWriteCommand(channel, kBand, info, len) != 0)
    return -1;
  const uint64_t bytes = uint64_t{band_header.cupsBytesPerLine} * static_cast<uint32_t>(height);
  return qvprocWriteData(channel, data, static_cast<int>(bytes));
}

// One page: command 1 when the job has not started, then every band, or command 4 in
// place of the next band once SIGTERM has come.
int send_page(cups_raster_t *ras, RasterChannel channel, const cups_page_header2_t &page,
              const RasterPageGeometry &geo, int *started) {
  BandBuffer band(static_cast<unsigned char *>(std::malloc(size_t{kBandLines} * page.cupsBytesPerLine)));
  if (!band)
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
    cups_page_header2_t band_header = page;
    unsigned char *held = band.release();
    const int got = getBandData(ras, &held, &band_header, i, height, &page);
    band.reset(held);
    if (got != 0 || send_band(channel, band_header, geo, i, height, band.get()) != 0)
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
  if (bytes_per_line == 0 || bytes_per_line > kMaxBytesPerLine)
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

  // The raster's lines are one run of page lines; the band takes its share of them in
  // one read and is white around it.
  const size_t bpl = page->cupsBytesPerLine;
  const uint64_t raster_end = uint64_t{geo.top_margin} + page->cupsHeight;
  const uint64_t run_first = std::clamp(uint64_t{geo.top_margin}, first, end);
  const uint64_t run_end = std::clamp(raster_end, run_first, end);
  unsigned char *lines = *band;
  const size_t above = static_cast<size_t>(run_first - first) * bpl;
  const size_t run = static_cast<size_t>(run_end - run_first) * bpl;
  const size_t below = static_cast<size_t>(end - run_end) * bpl;
  std::memset(lines, kWhite, above);
  read_run(ras, lines + above, run);
  std::memset(lines + above + run, kWhite, below);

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
  std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> raster(
      cupsRasterOpen(input_fd, CUPS_RASTER_READ), &cupsRasterClose);
  if (!raster)
    return 0;
  int result = 0;
  cups_page_header2_t page{};
  // Once cancelled, no further header is read: the stream may still be in the middle
  // of a page, and its writer may be slow to end.
  while (result == 0 && g_sigterm_received == 0 && cupsRasterReadHeader2(raster.get(), &page) != 0) {
    if (g_sigterm_received != 0)
      break;
    RasterPageGeometry geo{};
    result = qvrastPageGeometry(&page, &geo);
    if (result == 0)
      result = send_page(raster.get(), channel, page, geo, started);
  }
  raster.reset();
  if (*started != 0) {
    if (g_sigterm_received != 0)
      qvprocWriteCommand(channel, kCancel, /*payload*/ nullptr, /*len*/ 0);
    qvprocWriteCommand(channel, kJobEnd, /*payload*/ nullptr, /*len*/ 0);
  }
  return result;
}
