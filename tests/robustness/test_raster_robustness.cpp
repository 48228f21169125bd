// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvrastdrv under cancellation at its blocking points and with hostile raster streams:
// the real program against the reference raster module, whose transcript records what
// arrived. The test adopts every orphan, so a module left running shows up.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "pipe_io.h"
#include "proc_test_util.h"
#include "qvraster_writer.h"
#include "raster_job_support.h"
#include "robust_util.h"
#include "unique_fd.h"

namespace {

using rastertest::read_transcript;
using rastertest::TempDir;
using rastertest::Transcript;

std::vector<unsigned> codes(const Transcript &t) {
  std::vector<unsigned> out;
  for (const auto &c : t.commands)
    out.push_back(c.code);
  return out;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first n bytes of a file.
std::string head(const std::string &path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

class RasterRobustness : public ::testing::Test {
protected:
  TempDir dir;
  std::string transcript = dir.file("transcript.txt");
  std::vector<std::string> env{"QVREF_RASTER_DIR=" + dir.path(), "QVREF_RASTER_IMAGES=0"};
  pid_t pid = -1;

  void SetUp() override { ASSERT_TRUE(robust::become_subreaper()); }
  void TearDown() override { EXPECT_TRUE(robust::no_process_left_behind()); }

  void start(const std::string &input_path, int stdin_fd = -1, const char *program = QVRASTDRV_PATH) {
    qv::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    std::vector<std::string> args = rastertest::filter_args(input_path);
    pid = robust::spawn(program, args, env, stdin_fd >= 0 ? stdin_fd : null.get(), null.get(), dir.file("stderr"));
    ASSERT_GT(pid, 0);
  }

  std::string errors() const { return slurp(dir.file("stderr")); }
  // The "ERROR:" lines alone: where a module goes away, pages may have gone into its
  // pipes before.
  std::string error_lines() const {
    std::istringstream all(errors());
    std::string out;
    for (std::string line; std::getline(all, line);)
      if (line.rfind("ERROR:", 0) == 0)
        out += line + "\n";
    return out;
  }

  std::string write_raster(const std::vector<cups_page_header2_t> &pages) {
    const std::string path = dir.file("job.ras");
    EXPECT_EQ(qvraster_write_file(path.c_str(), pages.data(), static_cast<int>(pages.size())), 0);
    return path;
  }

  void stall_after(int band) {
    env.push_back("QVREF_RASTER_STALL_AFTER=" + std::to_string(band));
    env.push_back("QVREF_RASTER_STALL_FILE=" + dir.file("go"));
  }
};

// Bands as large as the data pipe: the one after the stalled band fills it, so the
// write of the next finds the pipe full and the SIGTERM makes it fail with nothing
// written. The module, waiting for that band's bytes, must learn that none will come.
TEST_F(RasterRobustness, SigtermDuringABlockedWriteFailsTheJobWithoutDeadlock) {
  proctest::Pipe input;
  fcntl(input.read_end.get(), F_SETFD, FD_CLOEXEC);
  fcntl(input.write_end.get(), F_SETFD, FD_CLOEXEC);
  stall_after(1);
  start("", input.read_end.get());
  input.read_end.reset();
  ASSERT_TRUE(rastertest::wait_for_line(transcript, "ARGV 5"));
  const std::vector<int> ends = robust::own_fds(pid); // command pipe, then data pipe
  ASSERT_EQ(ends.size(), 2u);
  const int data = ends[1];
  const int size = robust::pipe_size(pid, data);
  ASSERT_GE(size, 65536);
  // Lines of size/256 grey pixels on a page narrower than that: no widening; four bands.
  const cups_page_header2_t page = qvraster_page_header(static_cast<unsigned>(size) / 256, 1024, 1, 1, 1, 1);
  std::thread writer([&] {
    // The filter stops reading once cancelled: the rest of the stream meets EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    qvraster_write_fd(input.write_end.get(), &page, 1);
    input.write_end.reset();
  });
  // On an early return the filter and the module go first, so that the writer ends.
  struct Stop {
    pid_t filter;
    std::thread &writer;
    ~Stop() {
      if (waitpid(filter, nullptr, WNOHANG) == 0) {
        for (const pid_t module : robust::children_of(filter))
          kill(module, SIGKILL);
        kill(filter, SIGKILL);
      }
      writer.join();
    }
  } stop{pid, writer};
  ASSERT_TRUE(rastertest::wait_for_line(transcript, "STALL 1"));
  ASSERT_TRUE(robust::eventually([&] { return robust::blocked_in(pid).writes_to(data); }));
  // The module stays stalled until it sees the command pipe end.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(robust::wait_exit(pid), 255);
  const Transcript t = read_transcript(transcript);
  EXPECT_EQ(codes(t), (std::vector<unsigned>{1, 2, 2}));
  EXPECT_EQ(t.end, "short-data");
}

// The filter waits for a module that is stuck after command 3: the SIGTERM ends the
// wait, and the module, told to end and not ended once its grace is over, is killed and
// reaped with it. The module holds nothing of the filter's but its pipe ends.
TEST_F(RasterRobustness, SigtermDuringTheFinalWaitEndsTheFilterAndKillsTheModule) {
  const std::string ras = write_raster({qvraster_page_header(300, 100, 1, 36, 12, 1)});
  stall_after(1);
  start(ras);
  ASSERT_TRUE(rastertest::wait_for_line(transcript, "STALL 1"));
  ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
  const std::vector<pid_t> module = robust::children_of(pid);
  ASSERT_EQ(module.size(), 1u);
  for (const int fd : robust::own_fds(module[0]))
    EXPECT_NE(robust::fd_target(module[0], fd), ras) << "the job's input leaked to the module";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(robust::wait_exit(pid), 0);
  EXPECT_EQ(robust::state(module[0]), 0) << "the filter must reap the module it killed";
  const Transcript t = read_transcript(transcript);
  EXPECT_EQ(codes(t), (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(t.end, "");
  EXPECT_EQ(slurp(dir.file("stderr")), "PAGE: 1 1\n");
}

// The filter waits for a module that is only slow: a SIGTERM then gives it the grace
// every module gets, in which it reads its last bands and command 3 and ends by itself.
TEST_F(RasterRobustness, SigtermDuringTheFinalWaitLeavesTheModuleTimeToReadCommand3) {
  const std::string ras = write_raster({qvraster_page_header(300, 600, 1, 36, 72, 1)});
  env.push_back("QVREF_RASTER_DELAY_MS=300");
  start(ras);
  ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(robust::wait_exit(pid), 0);
  const Transcript t = read_transcript(transcript);
  EXPECT_EQ(codes(t), (std::vector<unsigned>{1, 2, 2, 2, 3}));
  EXPECT_EQ(t.end, "3") << "the module was killed before it read command 3";
}

// The filter waits for raster lines that have not come: after the SIGTERM the band in
// hand is finished (white where the stream ends) and the page stops there.
TEST_F(RasterRobustness, SigtermDuringABlockedReadStopsThePageAtTheNextBand) {
  const std::string fifo = dir.file("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const qv::UniqueFd in(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  qv::UniqueFd writer(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(fcntl(in.get(), F_SETFL, 0), 0);
  start("", in.get());
  // 300 × 600 dots of grey on a 36 × 72 pt page: three bands; ten lines arrive.
  const std::string whole = dir.file("page.ras");
  const cups_page_header2_t page = qvraster_page_header(300, 600, 1, 36, 72, 1);
  ASSERT_EQ(qvraster_write_file(whole.c_str(), &page, 1), 0);
  const std::string bytes = head(whole, 4 + 1796 + 10 * 300);
  ASSERT_EQ(qv_write_pipe(writer.get(), bytes.data(), static_cast<int>(bytes.size())), 0);
  ASSERT_TRUE(rastertest::wait_for_line(transcript, "CMD 1 "));
  ASSERT_TRUE(robust::wait_blocked(pid, SYS_read, [](const unsigned long *a) { return a[0] == 0; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The writer stays open: the SIGTERM alone must end the read.
  EXPECT_EQ(robust::wait_exit(pid), 0);
  writer.reset();
  const Transcript t = read_transcript(transcript);
  EXPECT_EQ(codes(t), (std::vector<unsigned>{1, 2, 4, 4, 3}));
  EXPECT_EQ(t.end, "3");
  EXPECT_TRUE(t.errors.empty());
  EXPECT_EQ(errors(), "");
}

} // namespace

struct StreamRow {
  const char *name;
  unsigned width, height; // of the page whose header is written
  size_t keep;            // bytes of the stream kept
  int status;
  const char *error;
};

// Streams cut short with headers that announce more than the filter takes: refused
// before anything is sent (the module sees its pipes end), never a flood of white.
TEST_F(RasterRobustness, HostileStreamsEndBeforeAnyCommand) {
  constexpr size_t kHeaderEnd = 4 + sizeof(cups_page_header2_t);
  const StreamRow rows[] = {
      {"cut in the middle of its header", 300, 600, 900, 255,
       "ERROR: the raster stream breaks off in the header of page 1\n"},
      {"117,440,812 lines, cut after the header", 6, 117440812, kHeaderEnd, 255,
       "ERROR: page 1 cannot be placed on its paper: it is taller than 200 inches at 600 dpi\n"},
      {"a page of 7.8 GB, cut after the header", 65536, 120000, kHeaderEnd, 255,
       "ERROR: page 1 cannot be placed on its paper: it is larger than 4 GiB\n"},
  };
  for (const StreamRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(transcript);
    // A one-line page is written, its header then made to announce the whole height.
    cups_page_header2_t page = qvraster_page_header(row.width, 1, 1, 1, 1, 1);
    const std::string ras = write_raster({page});
    page.cupsHeight = row.height;
    std::fstream patch(ras, std::ios::in | std::ios::out | std::ios::binary);
    patch.seekp(4);
    patch.write(reinterpret_cast<const char *>(&page), sizeof page);
    patch.close();
    std::filesystem::resize_file(ras, row.keep);
    start(ras);
    EXPECT_EQ(robust::wait_exit(pid), row.status);
    EXPECT_EQ(errors(), row.error);
    const Transcript t = read_transcript(transcript);
    EXPECT_TRUE(t.commands.empty());
    EXPECT_EQ(t.end, "eof");
  }
}

namespace {

// The pages of `chunky` (whole-byte samples) written in `order`, from the same pattern
// qvraster_write_file writes in chunky order: each line taken apart into its colours, a
// line of each colour after the other (banded) or every line of one colour after the
// other (planar).
void write_in_order(const std::string &path, const std::vector<cups_page_header2_t> &chunky, cups_order_t order) {
  qv::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)> ras(cupsRasterOpen(fd.get(), CUPS_RASTER_WRITE),
                                                                  &cupsRasterClose);
  ASSERT_TRUE(ras);
  for (unsigned p = 0; p < chunky.size(); ++p) {
    const cups_page_header2_t &h = chunky[p];
    const size_t sample = h.cupsBitsPerColor / 8;
    const size_t plane = size_t{h.cupsWidth} * sample;
    cups_page_header2_t ordered = h;
    ordered.cupsColorOrder = order;
    ordered.cupsBitsPerPixel = h.cupsBitsPerColor;
    ordered.cupsBytesPerLine = static_cast<unsigned>(order == CUPS_ORDER_PLANAR ? plane : plane * h.cupsNumColors);
    ASSERT_NE(cupsRasterWriteHeader2(ras.get(), &ordered), 0u);
    std::vector<unsigned char> line(h.cupsBytesPerLine);
    std::vector<unsigned char> out(ordered.cupsBytesPerLine);
    const auto take_colour = [&](unsigned y, unsigned k, unsigned char *dst) {
      qvraster_pattern_line(p, y, line.data(), line.size());
      for (size_t x = 0; x < h.cupsWidth; ++x)
        std::memcpy(dst + x * sample, &line[(x * h.cupsNumColors + k) * sample], sample);
    };
    const unsigned planes = order == CUPS_ORDER_PLANAR ? h.cupsNumColors : 1;
    for (unsigned k = 0; k < planes; ++k)
      for (unsigned y = 0; y < h.cupsHeight; ++y) {
        if (order == CUPS_ORDER_PLANAR)
          take_colour(y, k, out.data());
        else
          for (unsigned c = 0; c < h.cupsNumColors; ++c)
            take_colour(y, c, out.data() + c * plane);
        ASSERT_EQ(cupsRasterWritePixels(ras.get(), out.data(), static_cast<unsigned>(out.size())), out.size());
      }
  }
}

std::vector<std::string> bands(const Transcript &t) {
  std::vector<std::string> out;
  for (const auto &c : t.commands)
    if (c.code == 2)
      out.push_back(c.payload + " " + c.crc);
  return out;
}

TEST_F(RasterRobustness, PlanarAndBandedPagesReachTheModuleAsTheirChunkyPages) {
  const auto base = [](unsigned w, unsigned h, float pw, float pl, unsigned copies) {
    return qvraster_page_header(w, h, 1, pw, pl, copies);
  };
  // Widened and centred, as wide as its paper, taller than its paper in 16-bit RGB.
  const std::vector<cups_page_header2_t> pages = {
      qvraster_with_colours(base(500, 550, 72, 72, 2), 4, 8, CUPS_CSPACE_CMYK),
      qvraster_with_colours(base(600, 300, 72, 72, 1), 4, 8, CUPS_CSPACE_CMYK),
      qvraster_with_colours(base(250, 700, 36, 72, 1), 3, 16, CUPS_CSPACE_RGB),
  };
  const std::string chunky = write_raster(pages);
  start(chunky);
  ASSERT_EQ(robust::wait_exit(pid), 0);
  const Transcript want = read_transcript(transcript);
  EXPECT_TRUE(want.errors.empty());
  rastertest::expect_bands(want, rastertest::expected_pages(chunky));
  for (const cups_order_t order : {CUPS_ORDER_BANDED, CUPS_ORDER_PLANAR}) {
    SCOPED_TRACE(order == CUPS_ORDER_PLANAR ? "planar" : "banded");
    const std::string ras = dir.file("ordered.ras");
    write_in_order(ras, pages, order);
    std::filesystem::remove(transcript);
    start(ras);
    EXPECT_EQ(robust::wait_exit(pid), 0);
    EXPECT_EQ(errors(), "PAGE: 1 2\nPAGE: 2 2\nPAGE: 3 2\n");
    const Transcript t = read_transcript(transcript);
    EXPECT_TRUE(t.errors.empty());
    EXPECT_EQ(codes(t), codes(want));
    EXPECT_EQ(bands(t), bands(want));
  }
}

struct RefusedRow {
  const char *name;
  std::vector<cups_page_header2_t> pages;
  cups_order_t order;
  std::vector<unsigned> codes;
  const char *error;
};

// Pages the filter cannot deliver as they are meant end the job with one "ERROR:" line
// and status 255, after the pages before them.
TEST_F(RasterRobustness, PagesThatCannotBeDeliveredFailTheJobWithOneErrorLine) {
  const cups_page_header2_t good = qvraster_page_header(300, 600, 1, 36, 72, 1);
  cups_page_header2_t one_bit_cmyk = qvraster_with_colours(good, 4, 1, CUPS_CSPACE_CMYK);
  one_bit_cmyk.cupsColorOrder = CUPS_ORDER_PLANAR;
  one_bit_cmyk.cupsBitsPerPixel = 1;
  one_bit_cmyk.cupsBytesPerLine = (300 + 7) / 8;
  cups_page_header2_t mislabelled = qvraster_page_header(200, 600, 1, 36, 72, 1);
  mislabelled.cupsBytesPerLine = 25; // 1-bit lines in a header that says 8 bits
  const std::vector<unsigned> none;
  const std::vector<unsigned> first_page{1, 2, 2, 2, 3};
  const RefusedRow rows[] = {
      {"planar 1-bit colours", {one_bit_cmyk}, CUPS_ORDER_PLANAR, none,
       "ERROR: page 1 cannot be read: 4 colours of 1 bits that do not come pixel by pixel are not supported\n"},
      {"planar 1-bit colours after a good page", {good, one_bit_cmyk}, CUPS_ORDER_PLANAR, first_page,
       "PAGE: 1 1\nERROR: page 2 cannot be read: 4 colours of 1 bits that do not come pixel by pixel are not "
       "supported\n"},
      {"a narrow page whose lines hold no whole pixels", {good, mislabelled}, CUPS_ORDER_CHUNKED, first_page,
       "PAGE: 1 1\nERROR: page 2 cannot be placed on its paper: its lines hold no whole number of its pixels, so "
       "they cannot be widened to the paper\n"},
  };
  for (const RefusedRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(transcript);
    // The pages are written as they are, headers unchecked.
    const std::string ras = write_raster(row.pages);
    start(ras);
    EXPECT_EQ(robust::wait_exit(pid), 255);
    EXPECT_EQ(errors(), row.error);
    const Transcript t = read_transcript(transcript);
    EXPECT_EQ(codes(t), row.codes);
    EXPECT_TRUE(t.errors.empty());
  }
}

TEST_F(RasterRobustness, AStreamThatBreaksOffBetweenPagesFailsTheJob) {
  const std::string ras = write_raster({qvraster_page_header(300, 600, 1, 36, 72, 1)});
  std::ofstream(ras, std::ios::app | std::ios::binary) << std::string(700, '\x5a');
  start(ras);
  EXPECT_EQ(robust::wait_exit(pid), 255);
  EXPECT_EQ(errors(), "PAGE: 1 1\nERROR: the raster stream breaks off in the header of page 2\n");
  EXPECT_EQ(codes(read_transcript(transcript)), (std::vector<unsigned>{1, 2, 2, 2, 3}));
}

// Bit `bit` on of a line, from the most significant bit of each byte.
unsigned get_bits(const unsigned char *line, size_t bit, unsigned bits) {
  unsigned v = 0;
  for (unsigned i = 0; i < bits; ++i, ++bit)
    v = v << 1 | ((line[bit / 8] >> (7 - bit % 8)) & 1u);
  return v;
}

void set_bits(unsigned char *line, size_t bit, unsigned bits, unsigned v) {
  for (unsigned i = 0; i < bits; ++i, ++bit) {
    const auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((v >> (bits - 1 - i)) & 1u)
      line[bit / 8] |= mask;
    else
      line[bit / 8] &= static_cast<unsigned char>(~mask);
  }
}

// Pixels smaller than a byte on paper wider and taller than the raster: every pixel
// moves by the same number of pixels, and every other bit is white in the colour
// space (0 for ink, 1 for light); worked out pixel by pixel.
TEST_F(RasterRobustness, SubBytePagesAreWidenedBitByBit) {
  const struct {
    const char *name;
    unsigned colours, bits;
    cups_cspace_t space;
    unsigned char white;
  } rows[] = {
      {"1-bit black", 1, 1, CUPS_CSPACE_K, 0x00},
      {"2-bit grey", 1, 2, CUPS_CSPACE_SW, 0xFF},
      {"1-bit CMYK, 4 bits a pixel", 4, 1, CUPS_CSPACE_CMYK, 0x00},
  };
  constexpr unsigned kWidth = 333, kHeight = 200, kPaper = 600; // paper: 72 × 72 points
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(transcript);
    const cups_page_header2_t page =
        qvraster_with_colours(qvraster_page_header(kWidth, kHeight, 1, 72, 72, 1), row.colours, row.bits, row.space);
    const std::string ras = write_raster({page});
    start(ras);
    ASSERT_EQ(robust::wait_exit(pid), 0);
    const Transcript t = read_transcript(transcript);
    EXPECT_TRUE(t.errors.empty()) << t.errors.front();

    const unsigned bpp = page.cupsBitsPerPixel;
    const size_t fitted = (kPaper * bpp + 7) / 8;
    const unsigned top = (kPaper - kHeight) / 2;
    const unsigned left = (kPaper - kWidth) / 2;
    std::vector<std::string> want;
    std::vector<unsigned char> src(page.cupsBytesPerLine);
    std::vector<unsigned char> band;
    for (unsigned y = 0; y < kPaper; ++y) {
      std::vector<unsigned char> line(fitted, row.white);
      if (y >= top && y - top < kHeight) {
        qvraster_pattern_line(0, y - top, src.data(), src.size());
        for (unsigned x = 0; x < kWidth; ++x)
          set_bits(line.data(), size_t{left + x} * bpp, bpp, get_bits(src.data(), size_t{x} * bpp, bpp));
      }
      band.insert(band.end(), line.begin(), line.end());
      if (y % 256 == 255 || y == kPaper - 1) {
        char info[256];
        std::snprintf(info, sizeof info,
                      "cupsWidth=%u;cupsHeight=%u;cupsBytesPerLine=%zu;totalBandNum=3;nowBandPos=%u;bandheight=%u",
                      kPaper, kPaper, fitted, y / 256, y % 256 + 1);
        want.push_back(std::string(info) + "\\x00 " + rastertest::crc_hex(band.data(), band.size()));
        band.clear();
      }
    }
    EXPECT_EQ(bands(t), want);
  }
}

TEST_F(RasterRobustness, AHeaderAskingForNoCopiesStartsTheJobWithOne) {
  start(write_raster({qvraster_page_header(300, 100, 1, 36, 12, /*copies*/ 0)}));
  EXPECT_EQ(robust::wait_exit(pid), 0);
  const Transcript t = read_transcript(transcript);
  ASSERT_FALSE(t.commands.empty());
  EXPECT_EQ(t.commands.front().payload, "1\\x00");
  EXPECT_EQ(errors(), "PAGE: 1 1\n");
}

struct ModuleRow {
  const char *name;
  const char *program; // null: no module file at all
  std::filesystem::perms mode;
  int status;
  std::string error;
};

// Whatever the job's size, a module that cannot be started or that crashes fails the
// job with a line that names it; the module's own exit status is its own business.
TEST_F(RasterRobustness, AModuleThatCannotRunOrCrashesFailsTheJob) {
  using std::filesystem::perms;
  const std::string module = QV_ALT_MODULE_DIR "/qvrsdrvzdl4";
  std::filesystem::create_directories(QV_ALT_MODULE_DIR);
  const std::string ras = write_raster({qvraster_page_header(300, 100, 1, 36, 12, 1)});
  const perms runnable = perms::owner_all | perms::group_read | perms::group_exec;
  const ModuleRow rows[] = {
      {"no module", nullptr, perms::none, 255, "ERROR: raster module " + module + " cannot be run: not found\n"},
      {"a module that is not executable", "#!/bin/sh\nexit 0\n", perms::owner_read | perms::owner_write, 255,
       "ERROR: raster module " + module + " cannot be run: not executable\n"},
      {"a module that crashes", "#!/bin/sh\nkill -SEGV $$\n", runnable, 255,
       "ERROR: raster module " + module + " was killed by signal 11 (Segmentation fault)\n"},
      {"a module that ends with status 3 after the job", "#!/bin/sh\n\"" QV_REF_RASTER_MODULE "\" \"$@\"\nexit 3\n",
       runnable, 0, ""},
  };
  for (const ModuleRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(module);
    if (row.program != nullptr) {
      std::ofstream(module) << row.program;
      std::filesystem::permissions(module, row.mode);
    }
    start(ras, -1, QVRASTDRV_ALT_PATH);
    EXPECT_EQ(robust::wait_exit(pid), row.status);
    EXPECT_EQ(error_lines(), row.error);
  }
  std::filesystem::remove(module);
}

// With descriptors 1 and 2 closed, the module's pipes must not land on them: the
// "ERROR:" line would go into the command pipe, and the module's output into a pipe.
TEST_F(RasterRobustness, ClosedStandardDescriptorsAreFilledBeforeAnyPipe) {
  const std::string ras =
      write_raster({qvraster_page_header(300, 600, 1, 36, 72, 1),
                    qvraster_page_header(100, 10, 1, std::numeric_limits<float>::quiet_NaN(), 72, 1)});
  stall_after(1);
  env.push_back("QVREF_RASTER_STALL_DEAF=1"); // still there once the filter has closed its pipes
  qv::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  pid = robust::spawn(QVRASTDRV_PATH, rastertest::filter_args(ras), env, null.get(), /*stdout_fd*/ -1,
                      /*stderr_path*/ "");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(rastertest::wait_for_line(transcript, "STALL 1"));
  const std::vector<pid_t> module = robust::children_of(pid);
  ASSERT_EQ(module.size(), 1u);
  EXPECT_EQ(robust::fd_target(module[0], 1), "/dev/null");
  EXPECT_EQ(robust::fd_target(module[0], 2), "/dev/null");
  std::ofstream(dir.file("go")).close();
  EXPECT_EQ(robust::wait_exit(pid), 255);
  const Transcript t = read_transcript(transcript);
  EXPECT_EQ(codes(t), (std::vector<unsigned>{1, 2, 2, 2, 3}));
  EXPECT_TRUE(t.errors.empty()) << t.errors.front();
  EXPECT_EQ(t.end, "3");
}

// As the spooler cancels a job: one SIGTERM, while the filter is in the middle of a band
// that the data pipe takes only in part and the module has stopped reading for good. The
// rest of the band is not waited for; the module gets its grace and is killed after it.
TEST_F(RasterRobustness, OneSigtermEndsAFilterStuckInAPartlyWrittenBand) {
  stall_after(1);
  env.push_back("QVREF_RASTER_STALL_DEAF=1");
  // Bands of 2 MiB, twice the data pipe: the second band goes in halfway and stops there.
  const std::string ras = write_raster({qvraster_page_header(8192, 1024, 1, 1, 1, 1)});
  start(ras);
  ASSERT_TRUE(rastertest::wait_for_line(transcript, "STALL 1"));
  const std::vector<pid_t> module = robust::children_of(pid);
  ASSERT_EQ(module.size(), 1u);
  const int data = robust::own_fds(pid).back();
  ASSERT_GE(robust::pipe_size(pid, data), 65536);
  ASSERT_LE(robust::pipe_size(pid, data), 1 << 20);
  ASSERT_TRUE(robust::eventually([&] { return robust::blocked_in(pid).writes_to(data); }));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = -1;
  while (status < 0 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5)) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid)
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(status, 0) << "one SIGTERM did not end the filter within 5 s";
  pid = -1;
  EXPECT_EQ(status, 255);
  EXPECT_EQ(robust::state(module[0]), 0) << "the stuck module must be killed and reaped by the filter";
  EXPECT_EQ(errors(), "ERROR: cannot send band 1 of page 1 to the raster module: Interrupted system call\n");
}

// A module stuck for good while the filter writes a band: SIGTERMs end the write, then
// the wait for the module, which is killed and reaped; nothing is left running.
TEST_F(RasterRobustness, RepeatedSigtermsEndAFilterWhoseModuleIsStuck) {
  stall_after(1);
  env.push_back("QVREF_RASTER_STALL_DEAF=1");
  // Bands of 1 MiB, as large as the data pipe: the filter blocks two bands on.
  const std::string ras = write_raster({qvraster_page_header(4096, 1024, 1, 1, 1, 1)});
  start(ras);
  ASSERT_TRUE(rastertest::wait_for_line(transcript, "STALL 1"));
  const std::vector<pid_t> module = robust::children_of(pid);
  ASSERT_EQ(module.size(), 1u);
  const int data = robust::own_fds(pid).back();
  ASSERT_TRUE(robust::eventually([&] { return robust::blocked_in(pid).writes_to(data); }));
  int status = -1;
  for (int i = 0; i < 200 && status < 0; ++i) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid)
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  pid = -1;
  EXPECT_EQ(status, 255);
  EXPECT_EQ(robust::state(module[0]), 0) << "the stuck module must be killed and reaped by the filter";
  EXPECT_EQ(errors(), "ERROR: cannot send band 2 of page 1 to the raster module: Interrupted system call\n");
}

} // namespace
