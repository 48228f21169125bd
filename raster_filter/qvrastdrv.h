// qvrastdrv: the raster job as a page loop over an open raster stream and a pair of
// module pipes, apart from the program entry so that the loop can run against any sink.
#ifndef QV_QVRASTDRV_H
#define QV_QVRASTDRV_H

#include <csignal>
#include <cstdint>

#include <cups/raster.h>

#include "qvrasterproc.h"

// Set to 1 by sigterm_handler, never cleared.
extern volatile sig_atomic_t g_sigterm_received;

// The SIGTERM handler: sets g_sigterm_received and nothing else.
extern "C" void sigterm_handler(int signum);

// How one raster page is placed on its paper at 600 dpi and cut into 256-line bands.
struct RasterPageGeometry {
  uint32_t page_width;      // paper width in dots
  uint32_t page_height;     // lines: the paper length in dots, or cupsHeight when taller
  uint32_t top_margin;      // white lines above the raster's first line
  int32_t band_count;       // totalBandNum
  int32_t last_band_height; // lines of the last band, 1..256
  uint32_t fitted_width;    // band cupsWidth
  uint32_t fitted_bytes_per_line; // band cupsBytesPerLine
  uint32_t left_offset;     // bytes of white before each raster line of a widened band
  uint32_t bytes_per_pixel; // how a widened line counts its pixels; 0 when not widened
};

// Places the page described by `page` on its paper. Returns 0, or -1 for a header that
// cannot be fitted within the filter's limits (a page size that is negative, not a
// number, or beyond 200 inches; a raster taller than 200 inches at 600 dpi;
// cupsBytesPerLine 0; a band larger than the largest band the filter holds; a page of
// more than 4 GiB). `geo` is written only on success.
int qvrastPageGeometry(const cups_page_header2_t *page, RasterPageGeometry *geo);

// Reads band `band_index` (`band_height` lines, 1..256) of the page `page` from `ras`
// into *band, which must hold 256 × cupsBytesPerLine bytes, and writes the band's
// fitted cupsWidth, cupsHeight and cupsBytesPerLine into `band_header`. A widened band
// goes into a new buffer that replaces *band (the old one is freed; release the last
// one with free). Lines that the stream does not deliver are white.
// Returns 0, or -1 when an argument is null or out of range, the page cannot be fitted,
// or a widened buffer cannot be allocated.
int getBandData(cups_raster_t *ras, unsigned char **band, cups_page_header2_t *band_header,
                int band_index, int band_height, const cups_page_header2_t *page);

// Runs the raster job read from `input_fd` into `channel`: command 1 before the first
// band, command 2 and the band bytes for every band, and at the end command 4 (after
// SIGTERM) and command 3 when command 1 was attempted. *started tells whether it was.
// Returns 0, or -1 when the job failed (a header that cannot be fitted, no memory, a
// failed send). An input that is not a raster stream is an empty job with result 0.
int qvrastRunJob(int input_fd, RasterChannel channel, int *started);

#endif
