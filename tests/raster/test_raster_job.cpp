// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Whole raster jobs: the real qvrastdrv started as the spooler starts it, against the
// reference raster module, which records every command and band it receives.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <zlib.h>

#include "qvraster_writer.h"
#include "raster_job_support.h"

namespace {

using namespace rastertest;
using Env = std::vector<std::pair<std::string, std::string>>;

// The module gets its settings through the environment: it writes transcript.txt into the given
// directory and, with `images` on, also one PNG per page. The tests read both back from there.
Env module_env(const TempDir &dir, bool images = false) {
  return {{"QVREF_RASTER_DIR", dir.path()}, {"QVREF_RASTER_IMAGES", images ? "1" : "0"}};
}

std::vector<unsigned> codes(const Transcript &t) {
  std::vector<unsigned> out;
  for (const auto &c : t.commands)
    out.push_back(c.code);
  return out;
}

// The command sequence of an undisturbed job: one start (1), one command 2 for each band and one
// end (3). Nothing marks a page change, so two pages of 3 bands look like job_codes(6).
std::vector<unsigned> job_codes(size_t bands) {
  std::vector<unsigned> out{1};
  out.insert(out.end(), bands, 2);
  out.push_back(3);
  return out;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines)
    out += l + "\n";
  return out;
}

// The name is fixed, so a second call with the same directory replaces the first raster.
std::string write_raster(const TempDir &dir, const std::vector<cups_page_header2_t> &pages) {
  const std::string path = dir.file("job.ras");
  EXPECT_EQ(qvraster_write_file(path.c_str(), pages.data(), static_cast<int>(pages.size())), 0);
  return path;
}

TEST(RasterJob, A4GreyPageIsCutInto28BandsEndingWithOneWhiteLine) {
  TempDir dir;
  const std::string ras = write_raster(dir, {qvraster_page_header(4958, 7016, 1, 595, 842, /*copies*/ 1)});
  FilterRun run(filter_args(ras), module_env(dir));
  ASSERT_EQ(run.wait(), 0);

  const Transcript t = read_transcript(dir.file("transcript.txt"));
  EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
  // "3" means that the module stopped on the end command; a run whose pipes close without one ends
  // in "eof" instead.
  EXPECT_EQ(t.end, "3");
  // The module's command line: path, the two read ends, then options, user and title.
  ASSERT_GE(t.lines.size(), 6u);
  // Entries 1 and 2 are the descriptors of the read ends. Their numbers are not fixed by the test,
  // so they are left unchecked.
  EXPECT_EQ(t.lines[0], "ARGV 0 " QV_TEST_MODULE_DIR "/qvrsdrvzdl4");
  EXPECT_EQ(t.lines[3], "ARGV 3 fit-to-page");
  EXPECT_EQ(t.lines[4], "ARGV 4 alice");
  EXPECT_EQ(t.lines[5], "ARGV 5 Raster\\x20job");

  ASSERT_EQ(codes(t), job_codes(28));
  // Command 1 is 01 00 02 00 31 00: code 1, length 2, "1" and its NUL.
  EXPECT_EQ(t.commands.front().payload_length, 2u);
  EXPECT_EQ(t.commands.front().payload, "1\\x00");
  // Command 0 is the start, so the bands are commands 1 to 28 and the last one carries nowBandPos
  // 27. It has 7017 - 27 × 256 = 105 lines.
  const Command &last = t.commands[28];
  EXPECT_EQ(last.payload,
            "cupsWidth=4958;cupsHeight=7017;cupsBytesPerLine=4958;totalBandNum=28;nowBandPos=27;bandheight=105\\x00");
  EXPECT_EQ(last.bytes, 105u * 4958u);
  // Command 3 is 03 00 00 00.
  EXPECT_EQ(t.commands.back().payload_length, 0u);

  // The expected bands are worked out from the raster file itself, so the transcript is compared
  // with something that did not pass through the filter process.
  const auto pages = expected_pages(ras);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].page_height, 7017u);
  EXPECT_EQ(pages[0].top_margin, 0u);
  expect_bands(t, pages);
}

TEST(RasterJob, LetterRgbPageIsCentredOnWhite) {
  TempDir dir;
  const std::string ras = write_raster(dir, {qvraster_page_header(5000, 6500, 3, 612, 792, 1)});
  FilterRun run(filter_args(ras), module_env(dir));
  ASSERT_EQ(run.wait(), 0);

  const Transcript t = read_transcript(dir.file("transcript.txt"));
  EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
  ASSERT_EQ(codes(t), job_codes(26));
  // rfind with position 0 can only match at the very start, which makes it a prefix test; the rest
  // of the string differs from band to band.
  for (size_t i = 1; i <= 26; ++i)
    EXPECT_EQ(t.commands[i].payload.rfind("cupsWidth=5100;cupsHeight=6600;cupsBytesPerLine=15300;", 0), 0u) << i;
  EXPECT_EQ(t.commands[1].bytes, 256u * 15300u);
  EXPECT_EQ(t.commands[26].payload,
            "cupsWidth=5100;cupsHeight=6600;cupsBytesPerLine=15300;totalBandNum=26;nowBandPos=25;bandheight=200\\x00");

  // Every pixel: the raster's lines 50 lines down and 150 bytes in, white elsewhere.
  const auto pages = expected_pages(ras);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].top_margin, 50u);
  EXPECT_EQ(pages[0].left_offset, 150u);
  EXPECT_EQ(pages[0].fitted_bytes_per_line, 15300u);
  expect_bands(t, pages);
}

// The paper of 36 × 72 points is 300 × 600 dots, 3 bands a page. The second raster, 200 × 500 in
// RGB, gets 50 lines above and 50 pixels, 150 bytes, on the left. The copy counts 3 and 5 differ
// so that the start command shows which page it was taken from.
TEST(RasterJob, PagesFromStandardInputShareOneStartWithTheFirstCopyCount) {
  TempDir dir;
  // A grey page that fills its paper, then an RGB page widened and centred on it.
  const std::string ras = write_raster(dir, {qvraster_page_header(300, 600, 1, 36, 72, /*copies*/ 3),
                                             qvraster_page_header(200, 500, 3, 36, 72, /*copies*/ 5)});
  FilterRun run(filter_args(), module_env(dir, /*images*/ true), /*stdin_path*/ ras);
  ASSERT_EQ(run.wait(), 0);

  const Transcript t = read_transcript(dir.file("transcript.txt"));
  EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
  ASSERT_EQ(codes(t), job_codes(6));
  EXPECT_EQ(t.commands.front().payload, "3\\x00");
  const auto pages = expected_pages(ras);
  expect_bands(t, pages); // the second page's bands count from 0 again

  // Each page comes back whole from its bands.
  for (size_t p = 0; p < pages.size(); ++p) {
    SCOPED_TRACE(p + 1);
    Image image;
    ASSERT_TRUE(read_png(dir.file("page-00" + std::to_string(p + 1) + ".png"), &image));
    EXPECT_EQ(image.height, pages[p].page_height);
    const size_t row = pages[p].fitted_bytes_per_line;
    // Bands before the last hold 256 lines, so band b starts at row b × 256 of the image, and only
    // the length of the last one differs.
    for (size_t b = 0; b < pages[p].bands.size(); ++b)
      EXPECT_EQ(crc_hex(image.pixels.data() + b * 256 * row, pages[p].bands[b].bytes), pages[p].bands[b].crc) << b;
  }
}

TEST(RasterJob, BadCommandLineFailsBeforeTheModuleStarts) {
  TempDir dir;
  // 12 × 1.2 points are 100 × 10 dots, so this raster fits its paper exactly and only the command
  // line can make the run fail.
  const std::string ras = write_raster(dir, {qvraster_page_header(100, 10, 1, 12, 1.2f, 1)});
  const std::vector<std::string> five{"42", "alice", "title", "1"};
  std::vector<std::string> eight = filter_args(ras);
  eight.push_back("extra");
  const struct {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {{"four arguments after the program (5 in all)", five},
               {"seven arguments after the program (8 in all)", eight},
               {"an input file that does not exist", filter_args(dir.file("missing.ras"))}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FilterRun run(c.args, module_env(dir));
    EXPECT_EQ(run.wait(), 255);
    // The module writes a transcript as soon as it runs, so a missing one shows that the filter
    // gave up before starting it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("transcript.txt")));
  }
}

TEST(RasterJob, InputWithoutRasterEndsWithoutCommands) {
  TempDir dir;
  const std::string empty = dir.file("empty.ras");
  const std::string text = dir.file("text.ras");
  std::ofstream(empty).close();
  std::ofstream(text) << "%!PS-Adobe-3.0\nshowpage\n";
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string stdin_path;
  } cases[] = {{"an empty file", filter_args(empty), ""},
               {"a file that is no raster", filter_args(text), ""},
               {"an empty standard input", filter_args(), ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share a directory; without this, a run that wrote nothing would be judged by the
    // transcript of the one before.
    std::filesystem::remove(dir.file("transcript.txt"));
    FilterRun run(c.args, module_env(dir), c.stdin_path);
    // The module learns of the end from its pipes, so neither waits for the other.
    EXPECT_EQ(run.wait(), 0);
    const Transcript t = read_transcript(dir.file("transcript.txt"));
    EXPECT_TRUE(t.commands.empty());
    EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
    // No start was sent, so no end command is due either, and the module just sees its pipes
    // close.
    EXPECT_EQ(t.end, "eof");
  }
}

// 1200 × 307.2 points are 10000 × 2560 dots, ten bands of 256 lines, so plenty are still to come
// when the job is cancelled after the third.
TEST(RasterJob, SigtermBetweenBandsCancelsTwiceAndEnds) {
  TempDir dir;
  // Bands of 2.5 MB, far more than a pipe holds: when the signal comes, the filter is
  // at most inside the band after the one the module stalls on.
  const std::string ras = write_raster(dir, {qvraster_page_header(10000, 2560, 1, 1200, 307.2f, 1)});
  Env env = module_env(dir);
  env.emplace_back("QVREF_RASTER_STALL_AFTER", "3");
  env.emplace_back("QVREF_RASTER_STALL_FILE", dir.file("go"));
  FilterRun run(filter_args(ras), env);
  // Waiting for this line makes sure that three bands have gone through before the signal is sent.
  ASSERT_TRUE(wait_for_line(dir.file("transcript.txt"), "STALL 3"));
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  // The module goes on once this file exists. It is created only after the signal, so the filter
  // cannot send further bands before it has been told to stop.
  std::ofstream(dir.file("go")).close();
  EXPECT_EQ(run.wait(), 0);

  const Transcript t = read_transcript(dir.file("transcript.txt"));
  EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
  EXPECT_EQ(t.end, "3");
  const auto got = codes(t);
  const std::vector<unsigned> stopped{1, 2, 2, 2, 4, 4, 3};
  // If the filter was already writing the fourth band, it finishes it, since the module has been
  // promised that many bytes. Either way two cancel commands (4) and the end command follow.
  const std::vector<unsigned> one_more{1, 2, 2, 2, 2, 4, 4, 3};
  EXPECT_TRUE(got == stopped || got == one_more) << joined(t.lines);
}

TEST(RasterJob, SigtermBeforeTheFirstPageSendsNothing) {
  TempDir dir;
  const std::string fifo = dir.file("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FilterRun run(filter_args(), module_env(dir), /*stdin_path*/ fifo);
  // Opening a fifo for writing blocks until someone has it open for reading, so this has to come
  // after the filter is started.
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // The module's first lines show that the handler is in place and the filter is
  // about to read, or reading, a raster that has not come yet.
  ASSERT_TRUE(wait_for_line(dir.file("transcript.txt"), "ARGV 5"));
  // Sent any earlier, the signal could arrive before the handler is installed and simply kill the
  // filter.
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  const auto page = qvraster_page_header(300, 600, 1, 36, 72, 1);
  struct sigaction ignore {}, old {};
  // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test program
  // itself. The old action is put back below, so other tests are not affected.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old); // the filter may be gone before the raster is
  qvraster_write_fd(writer, &page, 1);
  // Closing the last writer gives the filter an end of input, in case it is still reading.
  close(writer);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(run.wait(), 0);
  const Transcript t = read_transcript(dir.file("transcript.txt"));
  EXPECT_TRUE(t.commands.empty()) << joined(t.lines);
  EXPECT_EQ(t.end, "eof");
}

TEST(RasterJob, HeadersBeyondTheLimitsEndTheJobSoundly) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // 200 pixels of 2 bytes give lines of 400 bytes; on paper 300 pixels wide the margin must be
  // whole 2-byte pixels, or the high and low bytes would change places.
  auto sixteen_bit = qvraster_page_header(200, 300, 1, 36, 72, 1);
  sixteen_bit.cupsBitsPerColor = sixteen_bit.cupsBitsPerPixel = 16;
  sixteen_bit.cupsBytesPerLine = 400;
  auto many_colours = qvraster_page_header(200, 300, 1, 36, 72, 1);
  many_colours.cupsNumColors = 1000;
  const auto good = qvraster_page_header(300, 600, 1, 36, 72, 1);
  // A bad first page must leave no command at all, not even the start, while a bad second page
  // still lets the job close with its end command after the 3 good bands. The status is 255 in
  // both.
  const struct {
    const char *name;
    std::vector<cups_page_header2_t> pages;
    int status;
    std::vector<unsigned> codes;
    bool compare_bands;
  } cases[] = {
      {"page width not a number", {qvraster_page_header(100, 10, 1, kNaN, 72, 1)}, 255, {}, false},
      {"page length infinite",
       {qvraster_page_header(100, 10, 1, 36, std::numeric_limits<float>::infinity(), 1)}, 255, {}, false},
      {"page width negative", {qvraster_page_header(100, 10, 1, -36, 72, 1)}, 255, {}, false},
      {"page length beyond 200 inches", {qvraster_page_header(100, 10, 1, 36, 1e9f, 1)}, 255, {}, false},
      {"lines beyond 4 MiB", {qvraster_page_header(5000000, 1, 1, 36, 72, 1)}, 255, {}, false},
      {"a bad second page ends the job after the first", {good, qvraster_page_header(100, 10, 1, kNaN, 72, 1)},
       255, job_codes(3), true},
      {"16-bit grey is widened by whole pixels", {sixteen_bit}, 0, job_codes(3), true},
      {"a colour count beyond the line's bytes is widened by the line's pixels", {many_colours}, 0, job_codes(3),
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, so neither raster nor transcript is carried over.
    TempDir dir;
    const std::string ras = write_raster(dir, c.pages);
    FilterRun run(filter_args(ras), module_env(dir));
    EXPECT_EQ(run.wait(), c.status);
    const Transcript t = read_transcript(dir.file("transcript.txt"));
    EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
    EXPECT_EQ(codes(t), c.codes);
    if (c.compare_bands)
      expect_bands(t, expected_pages(ras));
  }
}

TEST(RasterJob, CutOffStreamStillEndsItsPageAndJob) {
  TempDir dir;
  const std::string ras = write_raster(dir, {qvraster_page_header(300, 600, 1, 36, 72, 1)});
  std::filesystem::resize_file(ras, 4 + 1796 + 300 * 400);
  FilterRun run(filter_args(ras), module_env(dir));
  // A stream that stops early counts as a finished job, unlike a header that is refused, which
  // ends in 255.
  EXPECT_EQ(run.wait(), 0);
  const Transcript t = read_transcript(dir.file("transcript.txt"));
  EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
  ASSERT_EQ(codes(t), job_codes(3));
  // The first band lies before the cut; the last lies wholly after it and is white.
  const std::vector<unsigned char> white(88 * 300, 0xFF);
  EXPECT_EQ(t.commands[1].crc, expected_pages(dir.file("job.ras"))[0].bands[0].crc);
  EXPECT_EQ(t.commands[3].crc, crc_hex(white.data(), white.size()));
}

// The paper of 144 × 216 points is 1200 × 1800 dots at 600 dpi, which makes 8 bands a page, the
// last of only 8 lines. Unlike the other jobs, the raster is not made by the test's own writer, so
// the expected bands are read from whatever Ghostscript produced.
TEST(RasterJob, GhostscriptRasterPassesWhole) {
  TempDir dir;
  const std::string ps = dir.file("job.ps");
  std::ofstream(ps) << "%!PS\n<< /PageSize [144 216] >> setpagedevice\n"
                       "/Helvetica findfont 20 scalefont setfont\n"
                       "0.2 0.4 0.8 setrgbcolor 12 12 120 60 rectfill\n"
                       "0 setgray 20 150 moveto (Raster) show showpage\n"
                       "1 0 0 setrgbcolor 72 108 50 0 360 arc fill\n"
                       "0 setgray 20 20 moveto (Page 2) show showpage\n";
  // sGray (18) and RGB (1), 8 bits per colour, at 600 dpi.
  for (const char *space : {"18", "1"}) {
    SCOPED_TRACE(space);
    const std::string ras = dir.file(std::string("gs-") + space + ".ras");
    const std::string gs = std::string(QV_GHOSTSCRIPT) +
                           " -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=cups -r600 -dcupsBitsPerColor=8"
                           " -dcupsColorSpace=" + space + " -sOutputFile=" + ras + " " + ps;
    ASSERT_EQ(std::system(gs.c_str()), 0) << gs;
    // Both colour spaces run in the same directory, so the transcript of the first must not be
    // taken for that of the second.
    std::filesystem::remove(dir.file("transcript.txt"));
    FilterRun run(filter_args(ras), module_env(dir));
    ASSERT_EQ(run.wait(), 0);
    const Transcript t = read_transcript(dir.file("transcript.txt"));
    EXPECT_TRUE(t.errors.empty()) << joined(t.errors);
    const auto pages = expected_pages(ras);
    ASSERT_EQ(pages.size(), 2u);
    // The two pages share one start and one end, so their bands are simply added up.
    ASSERT_EQ(codes(t), job_codes(pages[0].bands.size() + pages[1].bands.size()));
    expect_bands(t, pages);
  }
}

} // namespace
