// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvband: a raster page placed on its paper at 600 dpi, cut into 256-line bands and sent
// to the raster module (commands 1, 2 with the band bytes, 4 and 3), fed line by line.
// qvrastdrv and any other program that drives the raster module go through this unit.
#ifndef QV_QVBAND_H
#define QV_QVBAND_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <sys/uio.h>

#include <cups/raster.h>

#include "free_deleter.h"
#include "qvrasterproc.h"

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
  uint32_t bits_per_pixel;  // 1, 2 or 4 when a line of pixels smaller than a byte is widened
  uint32_t left_bits;       // bits of white before each raster line widened by bits
  unsigned char white;      // the byte the margins are made of
};

// Places the page described by `page` on its paper. Returns 0, or -1 for a header that
// cannot be fitted within the limits (a page size that is negative, not a number, or
// beyond 200 inches; a raster taller than 200 inches at 600 dpi; cupsBytesPerLine 0; a
// band larger than the largest band held; a page of more than 4 GiB; a raster narrower
// than its paper whose lines hold no whole number of its pixels). `geo` is written only
// on success.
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

namespace qvband {

// A header field of an enum type (cupsColorOrder, cupsColorSpace, ...) holds whatever the
// stream held. Read it as the number it is stored as: loading a value outside the enum's
// range as the enum is undefined.
template <typename Enum>
inline uint32_t raw_value(const Enum &field) noexcept {
  static_assert(sizeof(Enum) == sizeof(uint32_t));
  uint32_t value;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

inline constexpr uint16_t kJobStart = 1;
inline constexpr uint16_t kBand = 2;
inline constexpr uint16_t kJobEnd = 3;
inline constexpr uint16_t kCancel = 4;
inline constexpr uint32_t kBandLines = 256;

// A buffer kept from page to page and replaced only by a larger one: a fresh buffer of
// megabytes for every page would pay for all its page faults again.
class Scratch {
public:
  // At least `size` bytes, or null when they cannot be had.
  unsigned char *at_least(size_t size) noexcept;
  unsigned char *get() const noexcept { return buf_.get(); }

private:
  std::unique_ptr<unsigned char, qv::FreeDeleter> buf_;
  size_t size_ = 0;
};

// Where the commands and band bytes of a job go. Both calls return 0, or -1 with errno
// set by the system call that failed (0 when none did).
class Sink {
public:
  // One command packet; `payload` may be null when `len` is 0.
  virtual int command(uint16_t code, const void *payload, int len) noexcept = 0;
  // Band bytes gathered from `count` pieces (at most 2 × 256 + 1), in order. The pieces
  // may be advanced in place.
  virtual int data(struct iovec *parts, int count) noexcept = 0;

protected:
  ~Sink() = default;
};

// The raster module's two pipes.
class ChannelSink final : public Sink {
public:
  explicit ChannelSink(RasterChannel channel) noexcept : channel_(channel) {}
  int command(uint16_t code, const void *payload, int len) noexcept override;
  int data(struct iovec *parts, int count) noexcept override;

private:
  RasterChannel channel_;
};

// One raster job. Call order:
//   [set_copies] { begin_page  { line_space + commit_lines | push_line }  end_page } end_job
// with cancel() at any time. Every call that can fail returns 0 or -1; after -1 the job
// is over but for end_job, and error() says why. Nothing is thrown.
class BandSender {
public:
  // `cancel_flag`, when given, is polled like cancel(): a signal handler's flag.
  explicit BandSender(Sink &sink, const volatile sig_atomic_t *cancel_flag = nullptr) noexcept
      : sink_(sink), cancel_flag_(cancel_flag) {}
  BandSender(const BandSender &) = delete;
  BandSender &operator=(const BandSender &) = delete;

  // The copy count that command 1 carries, in place of the first page's NumCopies.
  // Takes effect before the first page only; 0 counts as 1.
  void set_copies(unsigned copies) noexcept;

  // Fits the page, sends command 1 when the job has not started (and is not cancelled),
  // and every band that needs no raster line (a top margin). -1 when the page cannot
  // be fitted, no memory is left for its bands, or a send failed.
  int begin_page(const cups_page_header2_t &page) noexcept;

  // Room for the page's next raster lines, cupsBytesPerLine apart: *lines of them, at
  // least 1, or null (and 0) when the page takes no more (all its lines are in, or it
  // was stopped by a cancellation). Write the lines there, then commit them.
  unsigned char *line_space(uint32_t *lines) noexcept;
  // Takes `lines` lines (1..*lines of the last line_space) and sends every band they
  // complete.
  int commit_lines(uint32_t lines) noexcept;
  // One raster line: copied into line_space and committed. A shorter line is completed
  // with white, a longer one cut; a line the page does not take is ignored (0).
  int push_line(std::span<const unsigned char> line) noexcept;

  // Completes the page: the lines not delivered are white, and every band left is sent.
  int end_page() noexcept;

  // Closes the job: command 4 when it was cancelled, then command 3, both only when
  // command 1 was sent. The results of these sends are not examined: returns 0.
  int end_job() noexcept;

  // Cancels the job: in place of the page's next band, command 4, and the page ends.
  void cancel() noexcept { cancelled_ = true; }
  bool cancelled() const noexcept;

  bool started() const noexcept { return started_; } // command 1 was attempted
  unsigned copies() const noexcept { return copies_; } // what command 1 carried
  long pages_sent() const noexcept { return pages_sent_; } // pages whose last band went out
  // Why the last call failed, as a line of text ("" when none did).
  const char *error() const noexcept { return error_; }
  // The byte of a white line of the page in hand (0xFF, or for pixels smaller than a
  // byte the white of their colour space).
  unsigned char white() const noexcept { return geo_.white; }

private:
  int fail(const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
  int fail_sending(const char *what) noexcept;
  int fail_sending_band() noexcept;
  int send_ready_bands() noexcept;
  bool start_band() noexcept;
  int send_band(int height) noexcept;

  Sink &sink_;
  const volatile sig_atomic_t *cancel_flag_;
  bool cancelled_ = false;
  bool started_ = false;
  bool copies_set_ = false;
  unsigned copies_ = 0;
  long pages_ = 0;
  long pages_sent_ = 0;

  // The page in hand.
  bool in_page_ = false;
  bool stopped_ = false;
  cups_page_header2_t page_{};
  RasterPageGeometry geo_{};
  int32_t band_ = 0;       // index of the band being filled
  bool band_open_ = false; // its cancellation check is behind it
  uint32_t filled_ = 0;    // its lines placed so far
  uint32_t granted_ = 0;   // lines of the last line_space

  Scratch lines_;  // raster lines of a band, cupsBytesPerLine apart
  Scratch white_;  // margins of a band widened by whole bytes
  Scratch fitted_; // a band widened by bits
  char error_[256] = "";
};

} // namespace qvband

#endif
