// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Running qvrastdrv as the spooler does, reading what the reference raster module
// recorded, and working out from a raster file what every band must hold.
#ifndef QV_TESTS_RASTER_JOB_SUPPORT_H
#define QV_TESTS_RASTER_JOB_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>
#include "temp_dir.h"

namespace rastertest {

constexpr auto kDeadline = std::chrono::seconds(90);

using qvtest::TempDir;

// One started qvrastdrv, with the environment of this process plus `env`.
class FilterRun {
public:
  // `stdin_path` empty: standard input is /dev/null.
  FilterRun(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env,
            const std::string &stdin_path = "");
  ~FilterRun();
  FilterRun(const FilterRun &) = delete;
  FilterRun &operator=(const FilterRun &) = delete;
  pid_t pid() const { return pid_; }
  // Exit status, or -1 when the filter did not exit by itself within the deadline
  // (it is then killed) or died of a signal.
  int wait();

private:
  pid_t pid_ = -1;
};

// The usual filter arguments (job user title copies options) and, when given, the file.
std::vector<std::string> filter_args(const std::string &file = "");

struct Command {
  unsigned code = 0;
  unsigned payload_length = 0;
  std::string payload; // as the transcript escapes it
  unsigned long long bytes = 0;
  std::string crc;
};

struct Transcript {
  std::vector<std::string> lines;
  std::vector<Command> commands;
  std::vector<std::string> errors; // ERR lines
  std::string end;                 // the END line's reason, empty when there is none
};

Transcript read_transcript(const std::string &path);
// Polls until a transcript line starts with `prefix`; false at the deadline.
bool wait_for_line(const std::string &path, const std::string &prefix);

// What one band must be: its info string and the CRC-32 of its bytes.
struct ExpectedBand {
  std::string info;
  unsigned long long bytes = 0;
  std::string crc;
};
struct ExpectedPage {
  unsigned page_height = 0, top_margin = 0, fitted_bytes_per_line = 0, left_offset = 0;
  std::vector<ExpectedBand> bands;
};
// Reads `raster_path` line by line and places each page on its paper at 600 dpi, one
// line at a time; an independent account of the bands the filter must send.
std::vector<ExpectedPage> expected_pages(const std::string &raster_path);

// The band commands (code 2) of a transcript, compared field by field with the pages.
void expect_bands(const Transcript &t, const std::vector<ExpectedPage> &pages);

// Decodes an 8-bit, unfiltered PNG as the reference module writes it: width, height,
// channels and the rows one after another.
struct Image {
  unsigned width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;
};
bool read_png(const std::string &path, Image *image);

std::string crc_hex(const unsigned char *data, size_t len);

} // namespace rastertest

#endif
