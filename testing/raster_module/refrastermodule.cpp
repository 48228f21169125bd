// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvrsdrvzdl4, the reference raster module: reads the command and data pipes exactly as
// the raster filter fills them, checks what arrives, and records it (README.md).
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "transcript_io.h"

namespace {

// Plays the receiving side of the raster pipes for tests: it reads packets from the command pipe
// and, for each band command it can parse, the announced number of bytes from the data pipe.
// Module::run reads a packet and hands it to command, which passes bands on to band; there the
// numbering is checked, the bytes are checksummed and, where the pixel format allows, their rows
// go to a PngWriter. Most faults are only counted and written to the transcript, so that one run
// shows several of them; reading stops early where the position in a pipe is lost. The count
// decides the exit status.
constexpr uint16_t kJobStart = 1;
constexpr uint16_t kBand = 2;
constexpr uint16_t kJobEnd = 3;
constexpr uint16_t kCancel = 4;
constexpr size_t kReadChunk = 1 << 20;

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A PNG written row by row, so that a page never has to be held whole.
class PngWriter {
public:
  ~PngWriter() { abandon(); }

  // Call only while no image is under way, because z_ and file_ are overwritten; start_page calls
  // abandon first for that reason.
  bool open(const std::string &path, uint32_t width, uint32_t height, int channels) {
    file_.reset(std::fopen(path.c_str(), "wb"));
    if (!file_)
      return false;
    if (deflateInit(&z_, 1) != Z_OK) {
      file_.reset();
      return false;
    }
    deflating_ = true;
    path_ = path;
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::fwrite(signature, 1, sizeof signature, file_.get());
    // The last three bytes stay zero: deflate compression, the standard filter set and no
    // interlacing.
    unsigned char ihdr[13] = {};
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    ihdr[8] = 8;                           // bits per sample
    ihdr[9] = channels == 3 ? 2 : 0;       // truecolour or greyscale
    chunk("IHDR", ihdr, sizeof ihdr);
    out_.resize(1 << 16);
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    return true;
  }

  // PNG puts a filter type byte before each line, here 0 for unfiltered. `bytes` must be width
  // times channels as given to open, or the decoded lines shift.
  void row(const unsigned char *pixels, size_t bytes) {
    static const unsigned char no_filter = 0;
    feed(&no_filter, 1, Z_NO_FLUSH);
    feed(pixels, bytes, Z_NO_FLUSH);
  }

  bool finish() {
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z_);
    // Cleared so that the destructor's abandon leaves the finished file in place.
    deflating_ = false;
    chunk("IEND", nullptr, 0);
    const bool ok = std::ferror(file_.get()) == 0;
    file_.reset();
    return ok;
  }

  // An image of a page that did not arrive whole is removed rather than left broken.
  void abandon() {
    // Makes a second call, or one after finish, do nothing.
    if (!deflating_)
      return;
    deflateEnd(&z_);
    deflating_ = false;
    file_.reset();
    std::remove(path_.c_str());
  }

  bool active() const { return deflating_; }

private:
  static void put_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
  }

  void chunk(const char *type, const unsigned char *data, size_t len) {
    unsigned char head[8];
    put_be32(head, static_cast<uint32_t>(len));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    // The checksum covers type and data but not the length. The guard matters for IEND: zlib's
    // crc32 returns its start value for a null buffer, which would discard the checksum of the
    // type.
    if (len > 0)
      crc = crc32(crc, data, static_cast<uInt>(len));
    unsigned char tail[4];
    put_be32(tail, static_cast<uint32_t>(crc));
    std::fwrite(head, 1, sizeof head, file_.get());
    if (len > 0)
      std::fwrite(data, 1, len, file_.get());
    std::fwrite(tail, 1, sizeof tail, file_.get());
  }

  // Runs deflate until the input is used up or, with Z_FINISH, until the stream has ended.
  // Compressed bytes may stay in out_ or inside zlib between calls, so only finish makes the image
  // complete.
  void feed(const unsigned char *data, size_t len, int flush) {
    z_.next_in = const_cast<Bytef *>(data);
    z_.avail_in = static_cast<uInt>(len);
    for (;;) {
      const int rc = deflate(&z_, flush);
      // A chunk is written when the 64 KiB buffer is full, and once more at the end for the
      // remainder, so the number of IDAT chunks does not depend on the number of rows.
      if (z_.avail_out == 0 || (flush == Z_FINISH && rc == Z_STREAM_END)) {
        chunk("IDAT", out_.data(), out_.size() - z_.avail_out);
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0)
        return;
    }
  }

  File file_;
  z_stream z_{};
  // True from a successful open until finish or abandon; only then are file_ and z_ usable.
  bool deflating_ = false;
  std::string path_;
  std::vector<unsigned char> out_;
};

// `pos` counts from 0 within the page, and the band's data is band_height times bytes_per_line
// bytes.
struct BandInfo {
  unsigned width = 0, height = 0, bytes_per_line = 0;
  int total = 0, pos = 0, band_height = 0;
};

// The band info string, exactly as the filter writes it: canonical decimals, NUL last.
bool parse_band_info(const std::vector<unsigned char> &payload, BandInfo *info) {
  if (payload.empty() || payload.back() != 0)
    return false;
  const char *text = reinterpret_cast<const char *>(payload.data());
  // A NUL inside the payload would hide whatever follows it from sscanf.
  if (std::strlen(text) + 1 != payload.size())
    return false;
  BandInfo b;
  if (std::sscanf(text, "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%u;totalBandNum=%d;nowBandPos=%d;bandheight=%d",
                  &b.width, &b.height, &b.bytes_per_line, &b.total, &b.pos, &b.band_height) != 6)
    return false;
  char again[1024];
  // sscanf also takes leading zeros, blanks and trailing text, so the values are printed again and
  // compared: "cupsWidth=0600" reads as 600, prints as "cupsWidth=600" and is refused.
  std::snprintf(again, sizeof again,
                "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%u;totalBandNum=%d;nowBandPos=%d;bandheight=%d",
                b.width, b.height, b.bytes_per_line, b.total, b.pos, b.band_height);
  if (std::strcmp(again, text) != 0)
    return false;
  *info = b;
  return true;
}

// Unset and empty both give the fallback; text that does not start with a number gives 0.
long env_number(const char *name, long fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

void sleep_ms(long ms) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the time left back into t, so an
  // interrupted sleep goes on instead of starting over.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

class Module {
public:
  // Without QVREF_RASTER_DIR there is no transcript and no image, but the checks still run and
  // still decide the exit status. The transcript is opened for appending, so several runs can
  // share a folder.
  Module(int cmd_fd, int dat_fd) : cmd_fd_(cmd_fd), dat_fd_(dat_fd) {
    if (const char *dir = std::getenv("QVREF_RASTER_DIR"); dir != nullptr && *dir != '\0') {
      dir_ = dir;
      transcript_.reset(std::fopen((dir_ + "/transcript.txt").c_str(), "a"));
      images_ = env_number("QVREF_RASTER_IMAGES", 1) != 0;
    }
    stall_after_ = env_number("QVREF_RASTER_STALL_AFTER", 0);
    if (const char *f = std::getenv("QVREF_RASTER_STALL_FILE"))
      stall_file_ = f;
    delay_ms_ = env_number("QVREF_RASTER_DELAY_MS", 0);
    stall_deaf_ = env_number("QVREF_RASTER_STALL_DEAF", 0) != 0;
  }

  void line(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!transcript_)
      return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(transcript_.get(), fmt, ap);
    va_end(ap);
    std::fputc('\n', transcript_.get());
    // Flushed line by line, so that a test can read the STALL line while the module is still
    // waiting.
    std::fflush(transcript_.get());
  }

  // Counts the error even when there is no transcript, and returns to the caller, which decides
  // whether reading can go on.
  void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    ++errors_;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    line("ERR %s", text);
  }

  // Reads commands until command 3 or the end of the command pipe; the exit status.
  int run() {
    for (;;) {
      unsigned char head[4];
      const size_t got = qvref::read_all(cmd_fd_, head, sizeof head);
      // Nothing read means the pipe ended between two packets; one to three bytes mean it ended
      // inside a header.
      if (got == 0)
        return end_of_commands();
      if (got < sizeof head) {
        fail("truncated packet header (%zu bytes)", got);
        return finish("eof");
      }
      // Both fields are little-endian: the bytes 02 00 60 00 are command 2 with a payload of 96
      // bytes.
      const uint16_t code = static_cast<uint16_t>(head[0] | head[1] << 8);
      const size_t len = static_cast<size_t>(head[2] | head[3] << 8);
      std::vector<unsigned char> payload(len);
      if (qvref::read_all(cmd_fd_, payload.data(), len) < len) {
        fail("truncated payload of command %u", code);
        return finish("eof");
      }
      if (!command(code, payload))
        return finish(stop_reason_);
      // Command 4 does not end the loop; command 3 or the end of the pipe is still awaited after
      // it.
      if (code == kJobEnd)
        return finish("3");
    }
  }

private:
  // Returns false only when band cannot go on, with stop_reason_ set; other faults are counted and
  // the next packet is read.
  bool command(uint16_t code, const std::vector<unsigned char> &payload) {
    ++commands_;
    if (commands_ == 1 && code != kJobStart)
      fail("first command is %u, not 1", code);
    switch (code) {
    case kJobStart:
      if (commands_ != 1)
        fail("command 1 again");
      if (!canonical_copies(payload))
        fail("command 1 payload is not a copy count");
      break;
    case kBand:
      return band(payload);
    case kJobEnd:
    case kCancel:
      if (!payload.empty())
        fail("command %u carries a payload", code);
      // The count goes up for command 4 alone, and band uses it to report bands that come after a
      // cancel.
      if (code == kCancel && ++cancels_ > 2)
        fail("command 4 more than twice");
      break;
    default:
      fail("unknown command %u", code);
    }
    record(code, payload, 0, "-");
    return true;
  }

  static bool canonical_copies(const std::vector<unsigned char> &payload) {
    if (payload.size() < 2 || payload.back() != 0)
      return false;
    const std::string text(payload.begin(), payload.end() - 1);
    char again[32];
    // Printing the number again refuses "007", "+3" and an embedded NUL; the length limit refuses
    // numbers of more than ten digits, which could survive the round trip.
    std::snprintf(again, sizeof again, "%lu", std::strtoul(text.c_str(), nullptr, 10));
    return text == again && text.size() <= 10;
  }

  void record(uint16_t code, const std::vector<unsigned char> &payload, unsigned long long bytes,
              const char *checksum) {
    // The fields are code, payload length, escaped payload, count of band bytes and their CRC-32,
    // with "-" where no band was read.
    line("CMD %u %zu %s %llu %s", code, payload.size(), qvref::escape(std::string_view(reinterpret_cast<const char *>(payload.data()), payload.size())).c_str(), bytes,
         checksum);
  }

  bool band(const std::vector<unsigned char> &payload) {
    BandInfo b;
    if (!parse_band_info(payload, &b)) {
      fail("band info string not understood");
      record(kBand, payload, 0, "-");
      stop_reason_ = "bad-band"; // without it the band's byte count is unknown
      return false;
    }
    if (cancels_ > 0)
      fail("band after command 4");
    check_numbering(b);
    // Widened before multiplying, since a 32-bit product could wrap and the reads would then lose
    // their place in the data pipe.
    const unsigned long long bytes = static_cast<unsigned long long>(b.band_height) * b.bytes_per_line;
    if (b.pos == 0)
      start_page(b);
    uLong crc = crc32(0, nullptr, 0);
    // Each read takes whole lines, so no line is split between two buffers. With 4960 bytes per
    // line, 1048576 / 4960 gives 211 lines, and a band of 256 lines takes two reads, of 211 and 45
    // lines. A line longer than the chunk is read alone, and a length of 0 must not reach the
    // division.
    const size_t rows_per_read = b.bytes_per_line == 0 ? 1 : std::max<size_t>(1, kReadChunk / b.bytes_per_line);
    buffer_.resize(std::max<size_t>(1, rows_per_read * b.bytes_per_line));
    unsigned long long left = bytes;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<unsigned long long>(left, buffer_.size()));
      const size_t got = qvref::read_all(dat_fd_, buffer_.data(), want);
      crc = crc32(crc, buffer_.data(), static_cast<uInt>(got));
      if (got < want) {
        // `left` still includes the failed read, so bytes - left + got is what arrived in total.
        fail("data pipe ended %llu bytes into a band of %llu", bytes - left + got, bytes);
        png_.abandon();
        stop_reason_ = "short-data";
        return false;
      }
      if (png_.active())
        for (size_t off = 0; off < got; off += b.bytes_per_line)
          png_.row(buffer_.data() + off, b.bytes_per_line);
      left -= got;
    }
    ++bands_;
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08lx", crc);
    record(kBand, payload, bytes, sum);
    if (b.pos == b.total - 1)
      end_page(b);
    if (delay_ms_ > 0)
      sleep_ms(delay_ms_);
    // bands_ counts over the whole job, not per page, and is at least 1 here, so the default of 0
    // never stalls.
    if (bands_ == stall_after_ && !stall_file_.empty()) {
      line("STALL %ld", bands_);
      // A filter that has gone away (both pipe ends closed) ends the wait as well,
      // unless the module is to be stuck for good.
      struct stat st;
      // With no events requested, poll still reports POLLHUP, while unread commands do not wake
      // it. Its 5 ms timeout paces the checks for the file.
      pollfd hangup{cmd_fd_, 0, 0};
      while (stat(stall_file_.c_str(), &st) != 0 && (stall_deaf_ || (hangup.revents & POLLHUP) == 0))
        poll(&hangup, 1, 5);
    }
    return true;
  }

  void check_numbering(const BandInfo &b) {
    // Rounds up to bands of 256 lines: 7016 lines give (7016 + 255) / 256 = 28 bands, the last one
    // 7016 - 256 * 27 = 104 lines high.
    const long long bands = (static_cast<long long>(b.height) + 255) / 256;
    if (b.total != bands)
      fail("totalBandNum %d for a page of %u lines", b.total, b.height);
    const long long expect_height = b.pos == b.total - 1 ? b.height - 256LL * (b.total - 1) : 256;
    if (b.band_height != expect_height)
      fail("band %d is %d lines high, not %lld", b.pos, b.band_height, expect_height);
    if (b.pos != next_pos_)
      fail("nowBandPos %d where %d was due", b.pos, next_pos_);
    // page_ was filled by start_page at band 0; position and band height are left out because they
    // may differ between bands.
    if (b.pos != 0 && (b.width != page_.width || b.height != page_.height ||
                       b.bytes_per_line != page_.bytes_per_line || b.total != page_.total))
      fail("band %d describes another page than band 0", b.pos);
    if (!whole_pixels(b))
      fail("cupsBytesPerLine %u is no line of %u whole pixels", b.bytes_per_line, b.width);
    // Follows the number received rather than the one expected, so a gap is reported once: after
    // 0, 2, 3 only band 2 is an error. It returns to 0 after a page's last band.
    next_pos_ = b.pos + 1 >= b.total ? 0 : b.pos + 1;
  }

  // A band info string must describe its bytes: lines of pixels of whole bytes, or of
  // 1, 2 or 4 bits packed into whole bytes.
  static bool whole_pixels(const BandInfo &b) {
    if (b.width == 0)
      return b.bytes_per_line == 0;
    if (b.bytes_per_line % b.width == 0)
      return true;
    // Packed lines are rounded up to a whole byte: 4961 pixels of 1 bit need (4961 + 7) / 8 = 621
    // bytes.
    for (const unsigned long long bits : {1ull, 2ull, 4ull})
      if ((b.width * bits + 7) / 8 == b.bytes_per_line)
        return true;
    return false;
  }

  void start_page(const BandInfo &b) {
    page_ = b;
    ++pages_;
    // Drops the image of a preceding page whose last band never came.
    png_.abandon();
    // Packed pixels fall out through the integer division: 620 bytes for 4960 pixels give 0
    // channels, and 0 * 4960 is not 620. Such pages, and those with a channel count other than 1
    // or 3, are checked but get no image.
    const unsigned channels = b.width == 0 ? 0 : b.bytes_per_line / b.width;
    if (!images_ || b.width * channels != b.bytes_per_line || (channels != 1 && channels != 3))
      return;
    // Pages of several jobs into one folder are numbered on.
    for (;; ++image_number_) {
      char name[32];
      std::snprintf(name, sizeof name, "/page-%03d.png", image_number_);
      struct stat st;
      // A failing stat is taken as a free name. The number is not advanced after use: the next
      // search steps over the file just written, and the number of an abandoned image is used
      // again.
      if (stat((dir_ + name).c_str(), &st) != 0) {
        image_name_ = name + 1;
        break;
      }
    }
    if (!png_.open(dir_ + "/" + image_name_, b.width, b.height, static_cast<int>(channels)))
      fail("cannot write %s", image_name_.c_str());
  }

  void end_page(const BandInfo &b) {
    // Taken before finish, which makes active() false.
    const bool imaged = png_.active();
    if (imaged && !png_.finish())
      fail("cannot write %s", image_name_.c_str());
    line("PAGE %ld %ux%u %s", pages_, b.width, b.height, imaged ? image_name_.c_str() : "-");
  }

  int end_of_commands() {
    // A pipe closed before any command is no error: the filter closes it that way when command 1
    // was never attempted.
    if (commands_ > 0)
      fail("command pipe ended without command 3");
    return finish("eof");
  }

  int finish(const char *reason) {
    // A position other than 0 means the current page still lacks bands.
    if (next_pos_ != 0)
      png_.abandon();
    // Every band byte the filter wrote belongs to a band that has been read.
    pollfd p{dat_fd_, POLLIN, 0};
    unsigned char extra;
    // The zero timeout keeps an empty pipe that is still open from blocking the exit; one byte is
    // enough to prove a surplus.
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0 && read(dat_fd_, &extra, 1) == 1)
      fail("data pipe holds bytes beyond the last band");
    line("END %s", reason);
    return errors_ == 0 ? 0 : 1;
  }

  int cmd_fd_;
  int dat_fd_;
  std::string dir_;
  File transcript_;
  bool images_ = false;
  long stall_after_ = 0;
  std::string stall_file_;
  bool stall_deaf_ = false;
  long delay_ms_ = 0;

  long commands_ = 0;
  long bands_ = 0;
  long pages_ = 0;
  int cancels_ = 0;
  int errors_ = 0;
  // The band number due next; 0 also stands for "between pages".
  int next_pos_ = 0;
  BandInfo page_;
  PngWriter png_;
  int image_number_ = 1;
  std::string image_name_;
  std::vector<unsigned char> buffer_;
  // Set by band before it returns false, and read by run only in that case.
  const char *stop_reason_ = "";
};

// Accepts only a complete number from 0 to 65535, so "" and "12x" are refused; *fd is left as it
// was on refusal.
bool parse_fd(const char *text, int *fd) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535)
    return false;
  *fd = static_cast<int>(v);
  return true;
}

} // namespace

int main(int argc, char *argv[]) {
  // Cancellation reaches a module as command 4 alone.
  std::signal(SIGTERM, SIG_IGN);
  int cmd_fd = -1;
  int dat_fd = -1;
  const bool usable = argc == 6 && parse_fd(argv[1], &cmd_fd) && parse_fd(argv[2], &dat_fd);
  // Built even when the arguments are unusable, so that the transcript shows them and the usage
  // error; run is then never reached with a descriptor of -1.
  Module module(cmd_fd, dat_fd);
  for (int i = 0; i < argc; ++i)
    module.line("ARGV %d %s", i, qvref::escape(argv[i]).c_str());
  if (!usable) {
    module.fail("usage: qvrsdrvzdl4 CMD_FD DATA_FD OPTIONS USER TITLE");
    module.line("END usage");
    return 2;
  }
  return module.run();
}
