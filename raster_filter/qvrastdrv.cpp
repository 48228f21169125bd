// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvrastdrv: reads every page of a CUPS raster stream in chunky order and hands its
// lines to the band unit, which fits the page to its paper and sends its bands.
#include "qvrastdrv.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "pipe_io.h"

namespace {

// Colours that come plane by plane are put back together for the whole page at once;
// a page larger than this is refused rather than held.
constexpr uint64_t kMaxPlanarPageBytes = uint64_t{1} << 30;
// One libcupsimage read is at most this many bytes (its count is an unsigned int).
constexpr size_t kMaxRead = size_t{1} << 30;
// The most colours a page header describes (cupsColorSpace DEVICEF, ICCF).
constexpr uint32_t kMaxColours = 15;

// What the reader of the raster stream has seen. libcupsimage reads through it, so that
// a SIGTERM ends a blocked read at once (libcupsimage's own reader repeats it), and so
// that the end of the stream can be told from a stream that breaks off.
struct Stream {
  int fd = -1;
  uint64_t delivered = 0;
  bool at_end = false;
  int error = 0;
  bool cancelled = false;
};

ssize_t read_stream(void *ctx, unsigned char *buffer, size_t length) {
  auto *stream = static_cast<Stream *>(ctx);
  for (;;) {
    const ssize_t n = read(stream->fd, buffer, length);
    if (n >= 0) {
      stream->at_end = stream->at_end || (n == 0 && length > 0);
      stream->delivered += static_cast<uint64_t>(n);
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An input left non-blocking by whoever opened it is waited for, not spun on.
      pollfd ready{stream->fd, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
        errno = EINTR;
    }
    if (errno != EINTR) {
      stream->error = errno;
      return -1;
    }
    if (g_sigterm_received != 0) {
      stream->cancelled = true;
      return -1;
    }
  }
}

class PageReader {
public:
  PageReader(cups_raster_t *ras, qvband::BandSender &job) : ras_(ras), job_(job) {}

  // One page: its lines into the band unit in chunky order. -1 with error() on failure.
  int send(const cups_page_header2_t &page, long number);
  const char *error() const { return error_[0] != '\0' ? error_ : job_.error(); }

private:
  int fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Up to `bytes` bytes of the stream; what it does not deliver is white. The count read.
  size_t read(unsigned char *dst, size_t bytes);
  int send_chunky(size_t bpl);
  int send_banded(const cups_page_header2_t &page, size_t sample, long number);
  int send_planar(const cups_page_header2_t &page, size_t sample, long number);
  void interleave(unsigned char *dst, const unsigned char *const *planes, uint32_t width, uint32_t colours,
                  size_t sample) const;

  cups_raster_t *ras_;
  qvband::BandSender &job_;
  qvband::Scratch line_;
  qvband::Scratch page_;
  char error_[256] = "";
};

int PageReader::fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(error_, sizeof error_, fmt, ap);
  va_end(ap);
  return -1;
}

size_t PageReader::read(unsigned char *dst, size_t bytes) {
  size_t got = 0;
  while (got < bytes) {
    const size_t want = std::min(bytes - got, kMaxRead);
    const size_t n = cupsRasterReadPixels(ras_, dst + got, static_cast<unsigned>(want));
    got += n;
    if (n < want)
      break;
  }
  std::memset(dst + got, job_.white(), bytes - got);
  return got;
}

// Each run of lines is read with one call, straight into the band.
int PageReader::send_chunky(size_t bpl) {
  uint32_t lines = 0;
  while (unsigned char *dst = job_.line_space(&lines)) {
    read(dst, size_t{lines} * bpl);
    if (job_.commit_lines(lines) != 0)
      return -1;
  }
  return job_.end_page();
}

void PageReader::interleave(unsigned char *dst, const unsigned char *const *planes, uint32_t width,
                            uint32_t colours, size_t sample) const {
  for (size_t x = 0; x < width; ++x)
    for (size_t k = 0; k < colours; ++k, dst += sample)
      std::memcpy(dst, planes[k] + x * sample, sample);
}

// A line of every colour one after the other: reordered line by line.
int PageReader::send_banded(const cups_page_header2_t &page, size_t sample, long number) {
  const size_t bpl = page.cupsBytesPerLine;
  const size_t plane = size_t{page.cupsWidth} * sample;
  unsigned char *copy = line_.at_least(bpl);
  if (copy == nullptr)
    return fail("no memory for a line of page %ld", number);
  const unsigned char *planes[kMaxColours]{};
  for (size_t k = 0; k < page.cupsNumColors; ++k)
    planes[k] = copy + k * plane;
  uint32_t lines = 0;
  while (unsigned char *dst = job_.line_space(&lines)) {
    read(dst, size_t{lines} * bpl);
    for (size_t y = 0; y < lines; ++y) {
      std::memcpy(copy, dst + y * bpl, bpl);
      interleave(dst + y * bpl, planes, page.cupsWidth, page.cupsNumColors, sample);
    }
    if (job_.commit_lines(lines) != 0)
      return -1;
  }
  return job_.end_page();
}

// Every line of the first colour, then of the next: the page is read whole, then its
// lines are put together. Lines the stream does not deliver are white; memory the
// stream does not fill is never touched.
int PageReader::send_planar(const cups_page_header2_t &page, size_t sample, long number) {
  const size_t plane_bpl = page.cupsBytesPerLine;
  const uint64_t plane_bytes = uint64_t{page.cupsHeight} * plane_bpl;
  const uint64_t total = plane_bytes * page.cupsNumColors;
  if (total > kMaxPlanarPageBytes)
    return fail("page %ld cannot be read: its colours come plane by plane, and its planes are larger than 1 GiB",
                number);
  unsigned char *whole = page_.at_least(static_cast<size_t>(total));
  unsigned char *scratch = line_.at_least(plane_bpl * page.cupsNumColors);
  if (whole == nullptr || scratch == nullptr)
    return fail("no memory to put the planes of page %ld together", number);
  uint64_t delivered = 0;
  while (delivered < total) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(total - delivered, kMaxRead));
    const size_t n = cupsRasterReadPixels(ras_, whole + delivered, static_cast<unsigned>(want));
    delivered += n;
    if (n < want)
      break;
  }
  const size_t chunky_bpl = size_t{page.cupsWidth} * sample * page.cupsNumColors;
  const unsigned char *planes[kMaxColours]{};
  uint64_t y = 0;
  uint32_t lines = 0;
  while (unsigned char *dst = job_.line_space(&lines)) {
    for (uint32_t i = 0; i < lines; ++i, ++y) {
      for (size_t k = 0; k < page.cupsNumColors; ++k) {
        const uint64_t start = k * plane_bytes + y * plane_bpl;
        if (start + plane_bpl <= delivered) {
          planes[k] = whole + start;
          continue;
        }
        unsigned char *line = scratch + k * plane_bpl;
        const size_t have = start < delivered ? static_cast<size_t>(delivered - start) : 0;
        std::memcpy(line, whole + start, have);
        std::memset(line + have, job_.white(), plane_bpl - have);
        planes[k] = line;
      }
      interleave(dst + i * chunky_bpl, planes, page.cupsWidth, page.cupsNumColors, sample);
    }
    if (job_.commit_lines(lines) != 0)
      return -1;
  }
  return job_.end_page();
}

int PageReader::send(const cups_page_header2_t &page, long number) {
  error_[0] = '\0';
  const uint32_t order = qvband::raw_value(page.cupsColorOrder);
  if (order == CUPS_ORDER_CHUNKED || page.cupsNumColors == 1) {
    cups_page_header2_t chunky = page;
    chunky.cupsColorOrder = CUPS_ORDER_CHUNKED;
    if (job_.begin_page(chunky) != 0)
      return -1;
    return send_chunky(page.cupsBytesPerLine);
  }
  // Whole-byte samples of colours that come line by line or plane by plane go to the
  // module as the same page in chunky order would.
  const uint32_t colours = page.cupsNumColors;
  const uint32_t bits = page.cupsBitsPerColor;
  if (order != CUPS_ORDER_BANDED && order != CUPS_ORDER_PLANAR)
    return fail("page %ld cannot be read: its colour order %u is unknown", number, order);
  if (colours == 0 || colours > kMaxColours || (bits != 8 && bits != 16))
    return fail("page %ld cannot be read: %u colours of %u bits that do not come pixel by pixel are not supported",
                number, colours, bits);
  const size_t sample = bits / 8;
  const uint64_t plane = uint64_t{page.cupsWidth} * sample;
  const uint64_t chunky_bpl = plane * colours;
  const uint64_t stream_bpl = order == CUPS_ORDER_PLANAR ? plane : chunky_bpl;
  if (page.cupsBytesPerLine != stream_bpl || chunky_bpl > UINT32_MAX)
    return fail("page %ld cannot be read: its lines of %u bytes are not %u colours of %u pixels", number,
                page.cupsBytesPerLine, colours, page.cupsWidth);
  cups_page_header2_t chunky = page;
  chunky.cupsColorOrder = CUPS_ORDER_CHUNKED;
  chunky.cupsBitsPerPixel = bits * colours;
  chunky.cupsBytesPerLine = static_cast<uint32_t>(chunky_bpl);
  if (job_.begin_page(chunky) != 0)
    return -1;
  return order == CUPS_ORDER_PLANAR ? send_planar(page, sample, number)
                                                    : send_banded(page, sample, number);
}

void report_page(int messages_fd, long page, unsigned copies) {
  if (messages_fd < 0)
    return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "PAGE: %ld %u\n", page, copies);
  qv_write_all(messages_fd, line, n);
}

} // namespace

volatile sig_atomic_t g_sigterm_received = 0;

extern "C" void sigterm_handler(int /*signum*/) { g_sigterm_received = 1; }

int qvrastSendJob(int input_fd, qvband::Sink &sink, int messages_fd, RasterJobOutcome *outcome) {
  *outcome = RasterJobOutcome{};
  const auto failed = [outcome](const char *text) {
    std::snprintf(outcome->error, sizeof outcome->error, "%s", text);
    return -1;
  };
  Stream stream;
  stream.fd = input_fd;
  std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> raster(
      cupsRasterOpenIO(read_stream, &stream, CUPS_RASTER_READ), &cupsRasterClose);
  if (!raster) {
    if (stream.error == 0)
      return 0;
    char text[256];
    std::snprintf(text, sizeof text, "cannot read the raster stream: %s", std::strerror(stream.error));
    return failed(text);
  }
  qvband::BandSender job(sink, &g_sigterm_received);
  PageReader reader(raster.get(), job);
  int result = 0;
  long number = 0;
  cups_page_header2_t page{};
  // Once cancelled, no further header is read: the stream may still be in the middle
  // of a page, and its writer may be slow to end.
  while (result == 0 && g_sigterm_received == 0) {
    const uint64_t before = stream.delivered;
    if (cupsRasterReadHeader2(raster.get(), &page) == 0) {
      char text[256] = "";
      if (stream.cancelled || g_sigterm_received != 0)
        break;
      if (stream.error != 0)
        std::snprintf(text, sizeof text, "cannot read the raster stream at page %ld: %s", number + 1,
                      std::strerror(stream.error));
      else if (!stream.at_end || stream.delivered != before)
        std::snprintf(text, sizeof text, "the raster stream breaks off in the header of page %ld", number + 1);
      if (text[0] != '\0')
        result = failed(text);
      break;
    }
    if (g_sigterm_received != 0)
      break;
    ++number;
    {
      // The pages write nowhere but into the module's pipes: SIGPIPE is held back once
      // for all of a page's writes instead of once per write.
      qv::SigpipeHold hold;
      result = reader.send(page, number);
    }
    if (result != 0)
      failed(reader.error());
    else if (job.pages_sent() == number)
      report_page(messages_fd, number, job.copies());
  }
  raster.reset();
  {
    qv::SigpipeHold hold;
    job.end_job();
  }
  outcome->started = job.started() ? 1 : 0;
  outcome->pages = job.pages_sent();
  return result;
}
