// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The raster writer behind the tests' fixtures and the qvrasterwrite tool.
#include "qvraster_writer.h"

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "unique_fd.h"

namespace {

// PageSize holds whole points; tests also write page sizes that are no size at all.
unsigned whole_points(float points) {
  // NaN and negative values fail the first comparison and give 0. The upper bound keeps the cast
  // in range, as converting a float too large for unsigned is undefined. 841.89 rounds to 842.
  return points >= 0.0f && points < 1e9f ? static_cast<unsigned>(points + 0.5f) : 0;
}

} // namespace

cups_page_header2_t qvraster_page_header(unsigned width, unsigned height, unsigned colors,
                                         float page_width_pt, float page_length_pt, unsigned copies) {
  // Zeroing the whole struct first means that each field not set below goes into the stream as 0
  // rather than as stale stack bytes.
  cups_page_header2_t h{};
  h.HWResolution[0] = h.HWResolution[1] = 600;
  h.PageSize[0] = whole_points(page_width_pt);
  h.PageSize[1] = whole_points(page_length_pt);
  h.NumCopies = copies;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsMediaType = 0;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 8 * colors;
  h.cupsBytesPerLine = width * colors;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  // Any count other than 3 falls to the grey space, so a header with, say, 4 colours needs its
  // space set through qvraster_with_colours.
  h.cupsColorSpace = colors == 3 ? CUPS_CSPACE_RGB : CUPS_CSPACE_SW;
  h.cupsNumColors = colors;
  h.cupsPageSize[0] = page_width_pt;
  h.cupsPageSize[1] = page_length_pt;
  return h;
}

cups_page_header2_t qvraster_ipp_page_header(unsigned width, unsigned height, unsigned colors,
                                             float page_width_pt, float page_length_pt, unsigned copies,
                                             unsigned total_pages) {
  cups_page_header2_t h = qvraster_page_header(width, height, colors, page_width_pt, page_length_pt, copies);
  h.cupsColorSpace = colors == 3 ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW;
  h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = total_pages;
  return h;
}

cups_page_header2_t qvraster_with_colours(cups_page_header2_t header, unsigned colors, unsigned bits,
                                          cups_cspace_t space) {
  header.cupsNumColors = colors;
  header.cupsBitsPerColor = bits;
  header.cupsBitsPerPixel = bits * (bits < 8 && colors == 3 ? 4 : colors);
  // The sum is in bits and rounds up, and it needs cupsWidth already set: 5 pixels of 3 colours at
  // 1 bit take 4 bits each, so 20 bits become 27 / 8 = 3 bytes.
  header.cupsBytesPerLine = (header.cupsWidth * header.cupsBitsPerPixel + 7) / 8;
  header.cupsColorSpace = space;
  return header;
}

unsigned char qvraster_pattern(unsigned page, unsigned y, unsigned x) {
  // A mix, so that no shift of lines or bytes maps the pattern onto itself.
  uint32_t v = x * 0x9E3779B1u ^ (y * 0x85EBCA77u + page * 0xC2B2AE3Du);
  // The shifts fold high bits into low ones and the multiplication carries them up again, so the
  // top byte returned mixes all three inputs. The arithmetic wraps and keeps no state, so a test
  // can recompute any single byte.
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  v ^= v >> 13;
  return static_cast<unsigned char>(v >> 24);
}

void qvraster_pattern_line(unsigned page, unsigned y, unsigned char *line, size_t bytes) {
  for (size_t x = 0; x < bytes; ++x)
    line[x] = qvraster_pattern(page, y, static_cast<unsigned>(x));
}

int qvraster_write_fd(int fd, const cups_page_header2_t *pages, int count) {
  return qvraster_write_stream(fd, QvRasterStream::cups, pages, count);
}

int qvraster_write_stream(int fd, QvRasterStream kind, const cups_page_header2_t *pages, int count) {
  const cups_mode_t mode = kind == QvRasterStream::pwg     ? CUPS_RASTER_WRITE_PWG
                           : kind == QvRasterStream::apple ? CUPS_RASTER_WRITE_APPLE
                                                           : CUPS_RASTER_WRITE;
  // The deleter closes the raster stream on every return path but leaves fd open, which stays the
  // caller's to close.
  std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> ras(cupsRasterOpen(fd, mode), &cupsRasterClose);
  if (!ras)
    return -1;
  std::vector<unsigned char> line;
  for (int p = 0; p < count; ++p) {
    // The library call takes a non-const pointer, so it gets a copy and the caller's array stays
    // untouched.
    cups_page_header2_t header = pages[p];
    if (cupsRasterWriteHeader2(ras.get(), &header) == 0)
      return -1;
    line.resize(header.cupsBytesPerLine);
    // libcupsimage divides by the line length when it writes pixels.
    for (unsigned y = 0; !line.empty() && y < header.cupsHeight; ++y) {
      qvraster_pattern_line(static_cast<unsigned>(p), y, line.data(), line.size());
      // A short count is a failure too. Pages written before it stay in the output.
      if (cupsRasterWritePixels(ras.get(), line.data(), static_cast<unsigned>(line.size())) != line.size())
        return -1;
    }
  }
  return 0;
}

int qvraster_write_file(const char *path, const cups_page_header2_t *pages, int count) {
  // An existing file is emptied here, before any page is written, so a later failure leaves a
  // partial file rather than the old one.
  qv::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd)
    return -1;
  return qvraster_write_fd(fd.get(), pages, count);
}
