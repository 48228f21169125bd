// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Helpers of the raster job tests: process control bounded by a deadline, transcript
// reading, and a line-by-line account of the bands that a raster file must produce.
#include "raster_job_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include <cups/raster.h>

// Starts the filter as a child process, parses the transcript its module leaves behind, and
// recomputes from the raster file what each band should contain. FilterRun owns the child from
// fork until wait or the destructor reaps it. read_transcript turns the log into Command records
// and expected_pages turns the raster into bands, both in the same textual form, so expect_bands
// can compare them as plain strings and numbers. Whatever waits for another process polls against
// kDeadline, so a hung filter fails a test instead of blocking the run.
extern char **environ;

namespace rastertest {

namespace {

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// The pointers lead into the strings themselves, so `texts` must outlive the result and must not
// be changed while it is in use. execve finds the end of each list by the closing null.
std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (auto &t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

uint32_t read_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

} // namespace

// All strings and pointer arrays are built before the fork, which leaves the child with nothing
// but system calls to make. Inherited QVREF_ variables are dropped, so only the settings a test
// passes in `env` reach the module, not leftovers of the calling shell.
FilterRun::FilterRun(const std::vector<std::string> &args,
                     const std::vector<std::pair<std::string, std::string>> &env, const std::string &stdin_path) {
  std::vector<std::string> argv_text{QVRASTDRV_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QVREF_", 6) != 0)
      env_text.emplace_back(*e);
  for (const auto &[name, value] : env)
    env_text.push_back(name + "=" + value);
  auto argv = pointers(argv_text);
  auto envp = pointers(env_text);
  const std::string input = stdin_path.empty() ? "/dev/null" : stdin_path;
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(input.c_str(), O_RDONLY);
    // Status 127 stands for a child that never became the filter, whether its input could not be
    // opened or the exec failed.
    if (fd < 0 || dup2(fd, 0) < 0)
      _exit(127);
    close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

// Acts only when wait has not reaped the child. The blocking waitpid after SIGKILL keeps a zombie
// from outliving the object.
FilterRun::~FilterRun() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int FilterRun::wait() {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which gives the loop its chance to look at the
    // deadline.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_)
      break;
    if (done < 0)
      return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "qvrastdrv did not end within the deadline";
      return -1; // the destructor kills it
    }
    pause_briefly();
  }
  // The id is free for reuse once reaped, so forgetting it stops the destructor from killing an
  // unrelated process.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> filter_args(const std::string &file) {
  std::vector<std::string> args{"42", "alice", "Raster job", "1", "fit-to-page"};
  if (!file.empty())
    args.push_back(file);
  return args;
}

// A file that does not exist yet gives an empty transcript, not an error, which lets wait_for_line
// start polling before the module has written anything.
Transcript read_transcript(const std::string &path) {
  Transcript t;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    t.lines.push_back(line);
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "CMD") {
      Command c;
      // Extraction stops at blanks, so this relies on the payload being escaped into a single
      // word.
      fields >> c.code >> c.payload_length >> c.payload >> c.bytes >> c.crc;
      t.commands.push_back(c);
    } else if (kind == "ERR") {
      t.errors.push_back(line);
    } else if (kind == "END") {
      fields >> t.end;
    }
  }
  return t;
}

// The file is read afresh in each round. A last line still lacking its newline counts too, so a
// match proves only that the prefix was written, not the rest of the line.
bool wait_for_line(const std::string &path, const std::string &prefix) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &line : read_transcript(path).lines)
      if (line.rfind(prefix, 0) == 0)
        return true;
    pause_briefly();
  }
  return false;
}

std::string crc_hex(const unsigned char *data, size_t len) {
  char text[16];
  // Zero padding to eight lower-case digits matters because checksums are compared as text.
  std::snprintf(text, sizeof text, "%08lx", crc32(0, data, static_cast<uInt>(len)));
  return text;
}

std::vector<ExpectedPage> expected_pages(const std::string &raster_path) {
  std::vector<ExpectedPage> pages;
  const int fd = open(raster_path.c_str(), O_RDONLY);
  std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> ras(cupsRasterOpen(fd, CUPS_RASTER_READ),
                                                                  &cupsRasterClose);
  cups_page_header2_t h{};
  while (ras && cupsRasterReadHeader2(ras.get(), &h) != 0) {
    // Points to dots at 600 dpi, rounded to nearest: 595 points give 4958.33, so 4958, and 842
    // give 7016.67, so 7017.
    const auto dots = [](float points) {
      return static_cast<unsigned>(static_cast<double>(points * 600.0f) / 72.0 + 0.5);
    };
    // Such sizes have no meaningful unsigned value. Reading ends here and the pages gathered so
    // far are returned.
    if (!std::isfinite(h.cupsPageSize[0]) || !std::isfinite(h.cupsPageSize[1]) || h.cupsPageSize[0] < 0 ||
        h.cupsPageSize[1] < 0)
      break;
    const unsigned width = dots(h.cupsPageSize[0]);
    const unsigned length = dots(h.cupsPageSize[1]);
    const unsigned pixel = h.cupsBytesPerLine % h.cupsWidth == 0 ? h.cupsBytesPerLine / h.cupsWidth : h.cupsNumColors;
    const bool widen = width > h.cupsWidth;
    ExpectedPage page;
    page.page_height = std::max(length, h.cupsHeight);
    // Halving rounds down, so an odd spare line goes below the raster: 7016 lines on a 7017-line
    // page get a top margin of 0.
    page.top_margin = (page.page_height - h.cupsHeight) / 2;
    page.fitted_bytes_per_line = widen ? width * pixel : h.cupsBytesPerLine;
    // Whole pixels only: 5000 RGB pixels on 5100 dots start 3 * (100 / 2) = 150 bytes in.
    page.left_offset = widen ? pixel * ((width - h.cupsWidth) / 2) : 0;
    const unsigned fitted_width = widen ? width : h.cupsWidth;
    const int bands = static_cast<int>((page.page_height + 255) / 256);
    std::vector<unsigned char> line(page.fitted_bytes_per_line);
    uLong crc = crc32(0, nullptr, 0);
    for (unsigned y = 0; y < page.page_height; ++y) {
      std::fill(line.begin(), line.end(), 0xFF);
      // The first test keeps the unsigned subtraction from wrapping. The page is never shorter
      // than margin plus raster, so every raster line is read once and the stream ends up at the
      // next header.
      if (y >= page.top_margin && y - page.top_margin < h.cupsHeight)
        cupsRasterReadPixels(ras.get(), line.data() + page.left_offset, h.cupsBytesPerLine);
      crc = crc32(crc, line.data(), static_cast<uInt>(line.size()));
      const int band = static_cast<int>(y / 256);
      // A band closes after 256 lines or at the page's end. With 7017 lines the last y is 7016,
      // and 7016 % 256 + 1 gives a final band of 105 lines.
      if (y % 256 == 255 || y == page.page_height - 1) {
        const int band_height = static_cast<int>(y % 256) + 1;
        char info[256];
        std::snprintf(info, sizeof info,
                      "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%u;totalBandNum=%d;nowBandPos=%d;bandheight=%d",
                      fitted_width, page.page_height, page.fitted_bytes_per_line, bands, band, band_height);
        char sum[16];
        std::snprintf(sum, sizeof sum, "%08lx", crc);
        // The suffix is four visible characters, the way the transcript escapes the NUL that ends
        // the info string.
        page.bands.push_back({std::string(info) + "\\x00",
                              static_cast<unsigned long long>(band_height) * page.fitted_bytes_per_line, sum});
        crc = crc32(0, nullptr, 0);
      }
    }
    pages.push_back(std::move(page));
  }
  ras.reset();
  close(fd);
  return pages;
}

// `n` counts on across pages, since the transcript is one flat run of bands. A missing band ends
// the comparison at once because got[n] would not exist; surplus bands show up in the final count.
void expect_bands(const Transcript &t, const std::vector<ExpectedPage> &pages) {
  std::vector<const Command *> got;
  for (const auto &c : t.commands)
    if (c.code == 2)
      got.push_back(&c);
  size_t n = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    for (size_t b = 0; b < pages[p].bands.size(); ++b, ++n) {
      ASSERT_LT(n, got.size()) << "page " << p + 1 << " band " << b << " never came";
      const ExpectedBand &want = pages[p].bands[b];
      EXPECT_EQ(got[n]->payload, want.info) << "page " << p + 1 << " band " << b;
      EXPECT_EQ(got[n]->bytes, want.bytes) << "page " << p + 1 << " band " << b;
      EXPECT_EQ(got[n]->crc, want.crc) << "page " << p + 1 << " band " << b;
    }
  }
  EXPECT_EQ(got.size(), n) << "bands beyond the last page";
}

bool read_png(const std::string &path, Image *image) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 8 || std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
    return false;
  std::vector<unsigned char> idat;
  // Filled locally so that a file refused halfway leaves the caller's image untouched.
  Image img;
  // A chunk is length, type, data and CRC, 12 bytes besides its data. The CRC covers type and data
  // but not the length.
  for (size_t pos = 8; pos + 12 <= file.size();) {
    const uint32_t len = read_be32(&file[pos]);
    if (pos + 12 + len > file.size())
      return false;
    const std::string type(reinterpret_cast<const char *>(&file[pos + 4]), 4);
    const unsigned char *data = &file[pos + 8];
    if (crc32(crc32(0, &file[pos + 4], 4), data, len) != read_be32(data + len))
      return false;
    if (type == "IHDR") {
      img.width = read_be32(data);
      img.height = read_be32(data + 4);
      img.channels = data[9] == 2 ? 3 : 1;
    } else if (type == "IDAT") {
      // The IDAT chunks together form one zlib stream, so they are joined before inflating.
      idat.insert(idat.end(), data, data + len);
    }
    pos += 12 + len;
  }
  const size_t row = size_t{img.width} * img.channels;
  // Each row is preceded by one filter byte: a 100-pixel RGB row takes 301 bytes. Inflated data of
  // any other total size is refused.
  std::vector<unsigned char> raw((row + 1) * img.height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK || raw_len != raw.size())
    return false;
  for (size_t y = 0; y < img.height; ++y) {
    // Rows are copied as they stand, which is correct only for filter type 0.
    if (raw[y * (row + 1)] != 0)
      return false;
    img.pixels.insert(img.pixels.end(), raw.begin() + static_cast<long>(y * (row + 1) + 1),
                      raw.begin() + static_cast<long>((y + 1) * (row + 1)));
  }
  *image = std::move(img);
  return true;
}

} // namespace rastertest
