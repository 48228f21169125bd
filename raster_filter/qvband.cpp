// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvband: the page fitting (600 dpi, white margins, centred), the 256-line bands and the
// commands of a raster job, whoever reads the raster lines.
#include "qvband.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using qvband::kBandLines;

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

static_assert(uint64_t{kBandLines} * kMaxBytesPerLine <= 0x7FFFFFFF);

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

// Pixels of 1, 2 or 4 bits, packed from the most significant bit, with the line padded to
// a whole byte: the one packing of pixels smaller than a byte that a line can be widened
// in without guessing. 0 when the page's lines are not of that kind.
uint32_t sub_byte_pixel_bits(const cups_page_header2_t &page) {
  const uint32_t bits = page.cupsBitsPerPixel;
  if (bits != 1 && bits != 2 && bits != 4)
    return 0;
  return (uint64_t{page.cupsWidth} * bits + 7) / 8 == page.cupsBytesPerLine ? bits : 0;
}

// White for pixels smaller than a byte: no ink (0 bits) in the ink spaces, full light
// (1 bits) in the others. Pages of whole bytes keep 0xFF, the white every band of them
// has always had.
unsigned char colour_space_white(const cups_page_header2_t &page) {
  const uint32_t space = qvband::raw_value(page.cupsColorSpace);
  switch (space) {
  case CUPS_CSPACE_K:
  case CUPS_CSPACE_CMY:
  case CUPS_CSPACE_YMC:
  case CUPS_CSPACE_CMYK:
  case CUPS_CSPACE_YMCK:
  case CUPS_CSPACE_KCMY:
  case CUPS_CSPACE_KCMYcm:
  case CUPS_CSPACE_GMCK:
  case CUPS_CSPACE_GMCS:
  case CUPS_CSPACE_WHITE:
  case CUPS_CSPACE_GOLD:
  case CUPS_CSPACE_SILVER:
    return 0x00;
  default:
    return space >= CUPS_CSPACE_DEVICE1 && space <= CUPS_CSPACE_DEVICEF ? 0x00 : kWhite;
  }
}

// Why a header cannot be fitted, or null when it can.
const char *fit(const cups_page_header2_t &page, RasterPageGeometry *geo) {
  uint32_t width_dots = 0;
  uint32_t length_dots = 0;
  if (!points_to_dots(page.cupsPageSize[0], &width_dots) || !points_to_dots(page.cupsPageSize[1], &length_dots))
    return "its paper size is negative, not a number, or beyond 200 inches";
  const uint32_t bytes_per_line = page.cupsBytesPerLine;
  if (bytes_per_line == 0 || bytes_per_line > kMaxBytesPerLine)
    return "its lines are empty or longer than 4 MiB";
  if (page.cupsHeight > kMaxPageLines)
    return "it is taller than 200 inches at 600 dpi";

  RasterPageGeometry g{};
  g.page_width = width_dots;
  g.page_height = std::max(length_dots, page.cupsHeight);
  g.top_margin = (g.page_height - page.cupsHeight) >> 1;
  const uint32_t bands = (g.page_height >> 8) + ((g.page_height & 0xFF) != 0 ? 1 : 0);
  g.band_count = static_cast<int32_t>(bands);
  g.last_band_height = bands == 0 ? 0 : static_cast<int32_t>(g.page_height - kBandLines * (bands - 1));
  g.fitted_width = page.cupsWidth;
  g.fitted_bytes_per_line = bytes_per_line;
  const uint32_t bits = sub_byte_pixel_bits(page);
  g.white = bits != 0 ? colour_space_white(page) : kWhite;

  if (width_dots > page.cupsWidth) {
    uint64_t fitted = 0;
    if (bits != 0) {
      fitted = (uint64_t{width_dots} * bits + 7) / 8;
      g.bits_per_pixel = bits;
      g.left_bits = bits * ((width_dots - page.cupsWidth) >> 1);
    } else if (page.cupsWidth > 0 && bytes_per_line % page.cupsWidth == 0) {
      // Whole pixels of cupsBytesPerLine / cupsWidth bytes: cupsNumColors for 8-bit
      // colours, and still right for deeper colours or a colour count that does not
      // match the line.
      const uint32_t pixel = bytes_per_line / page.cupsWidth;
      fitted = uint64_t{width_dots} * pixel;
      g.bytes_per_pixel = pixel;
      g.left_offset = pixel * ((width_dots - page.cupsWidth) >> 1);
    } else {
      return "its lines hold no whole number of its pixels, so they cannot be widened to the paper";
    }
    if (fitted > kMaxBytesPerLine)
      return "its lines widened to the paper are longer than 4 MiB";
    g.fitted_width = width_dots;
    g.fitted_bytes_per_line = static_cast<uint32_t>(fitted);
  }
  if (uint64_t{g.page_height} * g.fitted_bytes_per_line > kMaxPageBytes)
    return "it is larger than 4 GiB";
  *geo = g;
  return nullptr;
}

bool widened(const RasterPageGeometry &geo) { return geo.bytes_per_pixel != 0 || geo.bits_per_pixel != 0; }

// The page lines [first, end) of a band in three parts: white lines above the raster,
// the raster's own lines, white lines below.
struct BandRun {
  uint64_t above, run, below;
};
BandRun band_run(const RasterPageGeometry &geo, uint32_t raster_height, uint64_t first, uint64_t end) {
  const uint64_t raster_end = uint64_t{geo.top_margin} + raster_height;
  const uint64_t run_first = std::clamp(uint64_t{geo.top_margin}, first, end);
  const uint64_t run_end = std::clamp(raster_end, run_first, end);
  return {run_first - first, run_end - run_first, end - run_end};
}

// Band `band` of the page: its height and its parts.
BandRun band_parts(const RasterPageGeometry &geo, const cups_page_header2_t &page, int32_t band, int *height) {
  *height = band == geo.band_count - 1 ? geo.last_band_height : static_cast<int>(kBandLines);
  const uint64_t first = uint64_t{static_cast<uint32_t>(band)} * kBandLines;
  return band_run(geo, page.cupsHeight, first, first + static_cast<uint32_t>(*height));
}

// `bits` bits from the start of `src` into the white line `dst`, from bit `at` on (bits
// counted from the most significant of each byte); the bits around them stay as they are.
void put_bits(unsigned char *dst, uint64_t at, const unsigned char *src, uint64_t bits) {
  unsigned char *out = dst + at / 8;
  const unsigned shift = static_cast<unsigned>(at % 8);
  const uint64_t bytes = (bits + 7) / 8;
  for (uint64_t i = 0; i < bytes; ++i) {
    const unsigned tail = i + 1 == bytes && bits % 8 != 0 ? static_cast<unsigned>(bits % 8) : 8;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - tail));
    const auto value = static_cast<unsigned char>(src[i] & mask);
    const auto high = static_cast<unsigned char>(mask >> shift);
    const auto low = static_cast<unsigned char>(mask << (8 - shift));
    out[i] = static_cast<unsigned char>((out[i] & ~high) | (value >> shift));
    if (low != 0)
      out[i + 1] = static_cast<unsigned char>((out[i + 1] & ~low) | (value << (8 - shift)));
  }
}

// One raster line of `bytes_per_line` bytes placed on a widened line of the page.
void widen_line(const RasterPageGeometry &geo, const cups_page_header2_t &page, const unsigned char *src,
                unsigned char *dst) {
  std::memset(dst, geo.white, geo.fitted_bytes_per_line);
  if (geo.bits_per_pixel != 0)
    put_bits(dst, geo.left_bits, src, uint64_t{page.cupsWidth} * geo.bits_per_pixel);
  else
    std::memcpy(dst + geo.left_offset, src, page.cupsBytesPerLine);
}

// The bytes of a band as the module gets them, as pieces: `lines` holds the band's
// `height` lines of the page, cupsBytesPerLine apart. A band widened by whole bytes goes
// out without being copied: its lines are gathered straight from `lines`, each pair of
// them joined by one piece of white from `margin` (the right margin of the one and the
// left margin of the next; fitted_bytes_per_line - cupsBytesPerLine white bytes). A band
// widened by bits is widened into `wide` (height fitted lines). The count of pieces, at
// most 2 × 256 + 1.
int band_pieces(const RasterPageGeometry &geo, const cups_page_header2_t &page, const unsigned char *lines,
                int height, const unsigned char *margin, unsigned char *wide, iovec *parts) {
  const size_t bpl = page.cupsBytesPerLine;
  const size_t fitted = geo.fitted_bytes_per_line;
  int count = 0;
  if (geo.bytes_per_pixel != 0) {
    auto *white = const_cast<unsigned char *>(margin);
    const size_t left = geo.left_offset;
    const size_t right = fitted - left - bpl;
    parts[count++] = {white, left};
    for (int k = 0; k < height; ++k) {
      parts[count++] = {const_cast<unsigned char *>(lines + static_cast<size_t>(k) * bpl), bpl};
      parts[count++] = {white, k + 1 < height ? right + left : right};
    }
  } else if (geo.bits_per_pixel != 0) {
    for (size_t k = 0; k < static_cast<size_t>(height); ++k)
      widen_line(geo, page, lines + k * bpl, wide + k * fitted);
    parts[count++] = {wide, fitted * static_cast<size_t>(height)};
  } else {
    parts[count++] = {const_cast<unsigned char *>(lines), bpl * static_cast<size_t>(height)};
  }
  return count;
}

// The page's lines [first, end) in `lines` (cupsBytesPerLine apart): white above and below
// the raster, and in between the raster lines that `read` puts at a place (a count of
// bytes) and that it returns the bytes delivered of; what it does not deliver is white.
template <typename Read>
void fill_lines(const RasterPageGeometry &geo, const cups_page_header2_t &page, uint64_t first, uint64_t end,
                unsigned char *lines, Read read) {
  const BandRun part = band_run(geo, page.cupsHeight, first, end);
  const size_t bpl = page.cupsBytesPerLine;
  std::memset(lines, geo.white, part.above * bpl);
  const size_t run = part.run * bpl;
  if (run > 0) {
    const size_t got = read(lines + part.above * bpl, run);
    if (got < run)
      std::memset(lines + part.above * bpl + got, geo.white, run - got);
  }
  std::memset(lines + (part.above + part.run) * bpl, geo.white, part.below * bpl);
}

} // namespace

int qvrastPageGeometry(const cups_page_header2_t *page, RasterPageGeometry *geo) {
  if (page == nullptr || geo == nullptr)
    return -1;
  return fit(*page, geo) == nullptr ? 0 : -1;
}

int getBandData(cups_raster_t *ras, unsigned char **band, cups_page_header2_t *band_header,
                int band_index, int band_height, const cups_page_header2_t *page) {
  if (ras == nullptr || band == nullptr || *band == nullptr || band_header == nullptr || page == nullptr)
    return -1;
  RasterPageGeometry geo{};
  if (fit(*page, &geo) != nullptr)
    return -1;
  if (band_index < 0 || band_height < 1 || band_height > static_cast<int>(kBandLines))
    return -1;
  const uint64_t first = uint64_t{static_cast<uint32_t>(band_index)} * kBandLines;
  const uint64_t end = first + static_cast<uint32_t>(band_height);
  if (end > geo.page_height)
    return -1;

  unsigned char *lines = *band;
  fill_lines(geo, *page, first, end, lines, [ras](unsigned char *dst, size_t bytes) {
    return static_cast<size_t>(cupsRasterReadPixels(ras, dst, static_cast<unsigned>(bytes)));
  });
  band_header->cupsWidth = geo.fitted_width;
  band_header->cupsHeight = geo.page_height;
  band_header->cupsBytesPerLine = geo.fitted_bytes_per_line;
  if (!widened(geo))
    return 0;

  // The wider band gets a buffer of its own, always of 256 lines, so that the one that
  // replaces it for the next band is the same size and the allocator hands it back. Its
  // bytes are the pieces the band sender sends, put one after the other.
  const size_t bpl = page->cupsBytesPerLine;
  const size_t fitted = geo.fitted_bytes_per_line;
  std::unique_ptr<unsigned char, qv::FreeDeleter> wide(
      static_cast<unsigned char *>(std::malloc(size_t{kBandLines} * fitted)));
  std::unique_ptr<unsigned char, qv::FreeDeleter> margin(static_cast<unsigned char *>(std::malloc(fitted - bpl + 1)));
  if (!wide || !margin)
    return -1;
  std::memset(margin.get(), geo.white, fitted - bpl);
  iovec parts[2 * kBandLines + 1];
  const int count = band_pieces(geo, *page, lines, band_height, margin.get(), wide.get(), parts);
  if (parts[0].iov_base != wide.get()) {
    unsigned char *out = wide.get();
    for (int i = 0; i < count; ++i)
      out = static_cast<unsigned char *>(std::memcpy(out, parts[i].iov_base, parts[i].iov_len)) + parts[i].iov_len;
  }
  std::free(*band);
  *band = wide.release();
  return 0;
}

namespace qvband {

int ChannelSink::command(uint16_t code, const void *payload, int len) noexcept {
  errno = 0;
  return qvrastWriteCommand(channel_, code, payload, len);
}

int ChannelSink::data(struct iovec *parts, int count) noexcept {
  errno = 0;
  return qvrastWriteDataV(channel_, parts, count);
}

unsigned char *Scratch::at_least(size_t size) noexcept {
  if (size > size_) {
    buf_.reset(static_cast<unsigned char *>(std::malloc(size)));
    size_ = buf_ ? size : 0;
  }
  return buf_.get();
}

void BandSender::set_copies(unsigned copies) noexcept {
  if (!started_) {
    copies_ = copies;
    copies_set_ = true;
  }
}

bool BandSender::cancelled() const noexcept { return cancelled_ || (cancel_flag_ != nullptr && *cancel_flag_ != 0); }

int BandSender::fail(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(error_, sizeof error_, fmt, ap);
  va_end(ap);
  in_page_ = false;
  return -1;
}

// A system call's failure names its reason; a failure of no system call does not.
int BandSender::fail_sending(const char *what) noexcept {
  const int err = errno;
  if (err != 0)
    return fail("cannot send %s of page %ld to the raster module: %s", what, pages_, std::strerror(err));
  return fail("cannot send %s of page %ld to the raster module", what, pages_);
}

// The band's name is made only when its send has failed.
int BandSender::fail_sending_band() noexcept {
  const int err = errno;
  char what[64];
  std::snprintf(what, sizeof what, "band %d", band_);
  errno = err;
  return fail_sending(what);
}

int BandSender::begin_page(const cups_page_header2_t &page) noexcept {
  ++pages_;
  in_page_ = false;
  stopped_ = false;
  if (raw_value(page.cupsColorOrder) != CUPS_ORDER_CHUNKED && page.cupsNumColors > 1)
    return fail("page %ld cannot be placed on its paper: its colours are not in chunky order", pages_);
  if (const char *why = fit(page, &geo_); why != nullptr)
    return fail("page %ld cannot be placed on its paper: %s", pages_, why);
  const size_t bpl = page.cupsBytesPerLine;
  const size_t fitted = geo_.fitted_bytes_per_line;
  if (lines_.at_least(size_t{kBandLines} * bpl) == nullptr ||
      (geo_.bytes_per_pixel != 0 && white_.at_least(fitted - bpl) == nullptr) ||
      (geo_.bits_per_pixel != 0 && fitted_.at_least(size_t{kBandLines} * fitted) == nullptr))
    return fail("no memory for the bands of page %ld", pages_);
  if (geo_.bytes_per_pixel != 0)
    std::memset(white_.get(), geo_.white, fitted - bpl);
  if (!started_ && !cancelled()) {
    if (!copies_set_)
      copies_ = page.NumCopies;
    // A header that asks for no copies still asks for its pages.
    copies_ = std::max(copies_, 1u);
    char text[kCopiesSize];
    const int n = std::snprintf(text, sizeof text, "%u", copies_);
    started_ = true;
    if (sink_.command(kJobStart, text, n + 1) != 0)
      return fail_sending("the job start");
  }
  page_ = page;
  band_ = 0;
  band_open_ = false;
  filled_ = 0;
  granted_ = 0;
  in_page_ = true;
  return send_ready_bands();
}

// The cancellation is looked at before every band, never within one: a band that has
// begun is sent whole.
bool BandSender::start_band() noexcept {
  if (cancelled()) {
    if (started_)
      sink_.command(kCancel, /*payload*/ nullptr, /*len*/ 0);
    stopped_ = true;
    return false;
  }
  int height = 0;
  filled_ = static_cast<uint32_t>(band_parts(geo_, page_, band_, &height).above);
  std::memset(lines_.get(), geo_.white, size_t{filled_} * page_.cupsBytesPerLine);
  band_open_ = true;
  return true;
}

// Sends every band that needs no further raster line, and opens the next one.
int BandSender::send_ready_bands() noexcept {
  while (in_page_ && !stopped_ && band_ < geo_.band_count) {
    if (!band_open_ && !start_band())
      return 0;
    int height = 0;
    const BandRun part = band_parts(geo_, page_, band_, &height);
    if (filled_ < part.above + part.run)
      return 0;
    const size_t bpl = page_.cupsBytesPerLine;
    std::memset(lines_.get() + filled_ * bpl, geo_.white, (static_cast<size_t>(height) - filled_) * bpl);
    if (send_band(height) != 0)
      return -1;
    ++band_;
    band_open_ = false;
    filled_ = 0;
    if (band_ == geo_.band_count)
      ++pages_sent_;
  }
  return 0;
}

int BandSender::send_band(int height) noexcept {
  char info[kInfoSize];
  const int n = std::snprintf(
      info, sizeof info,
      "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%u;totalBandNum=%d;nowBandPos=%d;bandheight=%d",
      geo_.fitted_width, geo_.page_height, geo_.fitted_bytes_per_line, geo_.band_count, band_, height);
  const int len = std::min(n, static_cast<int>(sizeof info) - 1) + 1;
  if (sink_.command(kBand, info, len) != 0)
    return fail_sending_band();

  static_assert(2 * kBandLines + 1 <= IOV_MAX);
  iovec parts[2 * kBandLines + 1];
  const int count = band_pieces(geo_, page_, lines_.get(), height, white_.get(), fitted_.get(), parts);
  return sink_.data(parts, count) == 0 ? 0 : fail_sending_band();
}

unsigned char *BandSender::line_space(uint32_t *lines) noexcept {
  *lines = 0;
  granted_ = 0;
  if (!in_page_ || stopped_ || band_ >= geo_.band_count || !band_open_)
    return nullptr;
  int height = 0;
  const BandRun part = band_parts(geo_, page_, band_, &height);
  if (filled_ >= part.above + part.run)
    return nullptr;
  granted_ = static_cast<uint32_t>(part.above + part.run - filled_);
  *lines = granted_;
  return lines_.get() + size_t{filled_} * page_.cupsBytesPerLine;
}

int BandSender::commit_lines(uint32_t lines) noexcept {
  if (lines == 0 || lines > granted_)
    return fail("page %ld: %u lines committed where room for %u was given", pages_, lines, granted_);
  filled_ += lines;
  granted_ = 0;
  return send_ready_bands();
}

int BandSender::push_line(std::span<const unsigned char> line) noexcept {
  uint32_t room = 0;
  unsigned char *dst = line_space(&room);
  if (dst == nullptr)
    return 0;
  const size_t bpl = page_.cupsBytesPerLine;
  const size_t take = std::min(bpl, line.size());
  if (take > 0)
    std::memcpy(dst, line.data(), take);
  std::memset(dst + take, geo_.white, bpl - take);
  return commit_lines(1);
}

int BandSender::end_page() noexcept {
  uint32_t room = 0;
  while (unsigned char *dst = line_space(&room)) {
    std::memset(dst, geo_.white, size_t{room} * page_.cupsBytesPerLine);
    if (commit_lines(room) != 0)
      return -1;
  }
  in_page_ = false;
  return 0;
}

int BandSender::end_job() noexcept {
  in_page_ = false;
  if (started_) {
    if (cancelled())
      sink_.command(kCancel, /*payload*/ nullptr, /*len*/ 0);
    sink_.command(kJobEnd, /*payload*/ nullptr, /*len*/ 0);
  }
  return 0;
}

} // namespace qvband
