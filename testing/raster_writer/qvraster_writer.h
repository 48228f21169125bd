// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Writes CUPS raster streams the way the spooler's raster filters do (uncompressed), and
// PWG and Apple raster streams as IPP clients send them, with a pattern in which every
// byte tells its page, line and offset. For tests and benchmarks.
#ifndef QV_RASTER_WRITER_H
#define QV_RASTER_WRITER_H

#include <cstddef>

#include <cups/raster.h>

// The header of an 8-bit page: `colors` 1 (grey) or 3 (RGB), `width` × `height` pixels at
// 600 dpi, cupsPageSize `page_width_pt` × `page_length_pt`, NumCopies `copies`.
cups_page_header2_t qvraster_page_header(unsigned width, unsigned height, unsigned colors,
                                         float page_width_pt, float page_length_pt, unsigned copies);

// `header` with `colors` colours of `bits` bits each in chunky order and colour space
// `space`: bits per pixel as CUPS packs them (3 colours of fewer than 8 bits take 4), and
// lines padded to whole bytes.
cups_page_header2_t qvraster_with_colours(cups_page_header2_t header, unsigned colors, unsigned bits,
                                          cups_cspace_t space);

// Byte `x` of raster line `y` of page `page` (all from 0) in the written pattern.
unsigned char qvraster_pattern(unsigned page, unsigned y, unsigned x);
// The first `bytes` bytes of that line.
void qvraster_pattern_line(unsigned page, unsigned y, unsigned char *line, size_t bytes);

// The stream formats: CUPS raster for a filter, PWG and Apple raster for an IPP printer.
enum class QvRasterStream { cups, pwg, apple };

// The header of an 8-bit page as an IPP client sends it: like qvraster_page_header, but in
// the colour spaces those streams carry (sGray, sRGB) and with the job's page count, which
// PWG and Apple raster announce up front.
cups_page_header2_t qvraster_ipp_page_header(unsigned width, unsigned height, unsigned colors,
                                             float page_width_pt, float page_length_pt, unsigned copies,
                                             unsigned total_pages);

// Writes `count` pages, each header as given (nothing in it is checked or corrected) and
// followed by cupsHeight lines of cupsBytesPerLine pattern bytes. Returns 0 or -1.
int qvraster_write_fd(int fd, const cups_page_header2_t *pages, int count);
// The same in another stream format (PWG and Apple raster are compressed).
int qvraster_write_stream(int fd, QvRasterStream kind, const cups_page_header2_t *pages, int count);
// The same into a new file at `path` (replaced when it exists).
int qvraster_write_file(const char *path, const cups_page_header2_t *pages, int count);

#endif
