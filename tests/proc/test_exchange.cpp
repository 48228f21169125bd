// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The command exchange over plain pipes: the bytes of a command, the decoding of a
// response, what is left in the pipe afterwards, and the two message printers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "proc_test_util.h"
#include "qvpkproc.h"

namespace {

using proctest::drain;
using proctest::Pipe;
using Bytes = std::vector<unsigned char>;

// Plays the module's side of the exchange over an ordinary pipe. A test either lets the writer
// functions fill the pipe and then drains it, or puts a prepared response in and lets
// qvprocCheckResponse read it. Both ends belong to the test, so it must close the write end before
// draining, or the read would wait for more bytes forever. The tests of the printers use the same
// pipes to catch what arrives on standard output and standard error.
std::string as_text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// One channel whose three descriptors all lead into the same pipe.
ModuleChannel channel_on(const Pipe &p) { return {p.write_end.get(), p.read_end.get(), p.write_end.get()}; }

// A frame is a 16-bit code and a 16-bit length, low byte first, followed by the payload. Code 7
// with "4096" and its NUL has the length 5 and makes nine bytes; without a payload the four header
// bytes are sent alone.
TEST(WriteCommand, FramesCodeLengthAndPayload) {
  static const struct {
    uint16_t code;
    Bytes payload;
    Bytes wire;
  } cases[] = {
      {3, {0x11, 0x22, 0x33, 0x44}, {0x03, 0x00, /*len*/ 0x04, 0x00, 0x11, 0x22, 0x33, 0x44}},
      {7, {'4', '0', '9', '6', 0}, {0x07, 0x00, /*len*/ 0x05, 0x00, 0x34, 0x30, 0x39, 0x36, 0x00}},
      {240, {}, {0xF0, 0x00, /*len*/ 0x00, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    Pipe p;
    const void *payload = c.payload.empty() ? nullptr : c.payload.data();
    EXPECT_EQ(qvprocWriteCommand(channel_on(p), c.code, payload, static_cast<int>(c.payload.size())), 0);
    p.write_end.reset();
    EXPECT_EQ(drain(p.read_end.get()), as_text(c.wire));
  }
}

TEST(WriteCommand, SendsNothingForLengthTheFrameCannotHold) {
  Pipe p;
  // Nothing reads while the command is written, so the pipe must hold the whole frame of 4 + 65535
  // = 65539 bytes or the write would block. F_SETPIPE_SZ returns the capacity actually set.
  ASSERT_GE(fcntl(p.write_end.get(), F_SETPIPE_SZ, 1 << 17), 65539);
  const std::string big(65536, 'x');
  EXPECT_EQ(qvprocWriteCommand(channel_on(p), 3, big.data(), 65536), -1);
  EXPECT_EQ(qvprocWriteCommand(channel_on(p), 3, big.data(), -1), -1);
  EXPECT_EQ(qvprocWriteCommand(channel_on(p), 3, big.data(), 65535), 0);
  p.write_end.reset();
  const std::string wire = drain(p.read_end.get());
  // The exact size also shows that the two refused calls did not send so much as a header.
  ASSERT_EQ(wire.size(), 65539u);
  EXPECT_EQ(wire.substr(0, 4), std::string("\x03\x00\xFF\xFF", 4));
}

TEST(WriteData, DeliversEverythingThroughAPipeThatTakesItInPieces) {
  Pipe p;
  // A pipe far smaller than the data makes the writer go on after partial progress; the thread
  // below has to read meanwhile, or the write would never finish.
  ASSERT_GT(fcntl(p.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  std::string data(100000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4096, so a block of that size lost
  // or sent twice would shift the rest and be noticed.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] { received = drain(p.read_end.get()); });
  EXPECT_EQ(qvprocWriteData(channel_on(p), data.data(), static_cast<int>(data.size())), 0);
  // The reader ends only at end of file, so the write end has to be closed before the join.
  p.write_end.reset();
  reader.join();
  EXPECT_EQ(received, data);
}

// With the default SIGPIPE disposition the filter must see -1, not be killed.
TEST(WriteData, FailsOnPipeWithoutReaderAndLengthZeroWritesNothing) {
  std::signal(SIGPIPE, SIG_DFL);
  Pipe p;
  p.read_end.reset();
  // Length 0 succeeds even with null data and no reader, so the call has no need of the pipe.
  EXPECT_EQ(qvprocWriteData(channel_on(p), nullptr, 0), 0);
  EXPECT_EQ(qvprocWriteData(channel_on(p), "abc", 3), -1);
  EXPECT_EQ(qvprocWriteCommand(channel_on(p), 2, nullptr, 0), -1);
}

// Marks for "not written": no case sends this length, and no allocation can return the address of
// g_untouched_block.
constexpr int kUntouchedLength = 12345;
unsigned char g_untouched_block;
unsigned char *const kUntouchedPayload = &g_untouched_block;

// payload tells three outcomes apart: nullopt when the pointer keeps its mark, an empty string
// when it was set to null, and text when a block was handed over.
struct ResponseCase {
  const char *name;
  Bytes wire; // what the module sends before closing its end
  int expected;
  bool payload_place;
  int result;
  int length;                        // kUntouchedLength: not written
  std::optional<std::string> payload; // nullopt: place untouched
  size_t left_in_pipe;
};

// The header is three signed 16-bit values, low byte first: echoed code, result and payload
// length. 00 80 is therefore the length -32768, which announces no payload, and the echo FF FF is
// -1, which does not match the expected 65535. After a wrong echo the payload stays in the pipe;
// after a torn one the length is not written although the header was complete.
TEST(CheckResponse, DecodesHeaderAndTakesOrLeavesThePayload) {
  static const ResponseCase cases[] = {
      {"success, no payload", {0x03, 0x00, /*result*/ 0x00, 0x00, /*len*/ 0x00, 0x00}, 3, true, 0, 0,
       std::nullopt, 0},
      {"positive result", {0x03, 0x00, /*result*/ 0x05, 0x00, /*len*/ 0x00, 0x00}, 3, true, 5, 0,
       std::nullopt, 0},
      {"result sign-extended", {0x03, 0x00, /*result*/ 0xFF, 0xFF, /*len*/ 0x00, 0x00}, 3, true, -1, 0,
       std::nullopt, 0},
      {"wrong echo reads the header only",
       {0x02, 0x00, 0x00, 0x00, /*len*/ 0x03, 0x00, 'a', 'b', 'c'}, 3, true, -1, kUntouchedLength,
       std::nullopt, 3},
      {"echo compared as signed 16-bit", {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, 65535, true, -1,
       kUntouchedLength, std::nullopt, 0},
      {"length with top bit set announces nothing",
       {0x03, 0x00, 0x00, 0x00, /*len*/ 0x00, 0x80, 'x', 'y'}, 3, true, 0, -32768, std::nullopt, 2},
      {"payload handed over",
       {0x11, 0x00, 0x00, 0x00, /*len*/ 0x03, 0x00, 'a', 'b', 'c', 'z'}, 17, true, 0, 3, "abc", 1},
      {"payload without a place is dropped",
       {0x03, 0x00, 0x00, 0x00, /*len*/ 0x03, 0x00, 'a', 'b', 'c', 'z'}, 3, false, 0, 3, std::nullopt,
       1},
      {"closed before answering", {}, 3, true, -1, kUntouchedLength, std::nullopt, 0},
      {"torn header", {0x03, 0x00, 0x00}, 3, true, -1, kUntouchedLength, std::nullopt, 0},
      {"torn payload", {0x11, 0x00, 0x00, 0x00, /*len*/ 0x05, 0x00, 'a', 'b'}, 17, true, -1,
       kUntouchedLength, "", 0},
      {"torn payload without a place", {0x03, 0x00, 0x00, 0x00, /*len*/ 0x05, 0x00, 'a', 'b'}, 3, false,
       -1, kUntouchedLength, std::nullopt, 0},
  };
  for (const ResponseCase &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // The responses are a few bytes long and fit in the pipe, so they can be written in full
    // before anything reads.
    ASSERT_EQ(write(p.write_end.get(), c.wire.data(), c.wire.size()), static_cast<ssize_t>(c.wire.size()));
    p.write_end.reset();
    int length = kUntouchedLength;
    unsigned char *payload = kUntouchedPayload;
    EXPECT_EQ(qvprocCheckResponse(channel_on(p), c.expected, &length, c.payload_place ? &payload : nullptr),
              c.result);
    EXPECT_EQ(length, c.length);
    if (!c.payload) {
      EXPECT_EQ(payload, kUntouchedPayload);
    } else if (c.payload->empty()) {
      EXPECT_EQ(payload, nullptr); // no payload handed over
    } else {
      ASSERT_NE(payload, kUntouchedPayload);
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(payload), c.payload->size()), *c.payload);
      // The block belongs to the caller and is released with free.
      std::free(payload);
    }
    // Shows that no more was read than the header announced: of the ten bytes in "payload handed
    // over", six are header and three payload, which leaves the 'z'.
    EXPECT_EQ(drain(p.read_end.get()).size(), c.left_in_pipe);
  }
}

// A null length place does not stop the payload from being delivered, and a positive result is
// returned along with it.
TEST(CheckResponse, LengthPlaceIsOptional) {
  Pipe p;
  const Bytes wire = {0x11, 0x00, /*result*/ 0x02, 0x00, /*len*/ 0x01, 0x00, 'q'};
  ASSERT_EQ(write(p.write_end.get(), wire.data(), wire.size()), 7);
  p.write_end.reset();
  unsigned char *payload = nullptr;
  EXPECT_EQ(qvprocCheckResponse(channel_on(p), 17, nullptr, &payload), 2);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload[0], 'q');
  std::free(payload);
}

// Captures what one descriptor receives while the object lives.
class Capture {
public:
  // Flushes first, so text buffered earlier still goes to the real descriptor and not into the
  // pipe.
  explicit Capture(int fd) : fd_(fd), saved_(dup(fd)) {
    std::fflush(nullptr);
    dup2(pipe_.write_end.get(), fd);
  }
  // Flushes while the pipe is still in place, then restores the descriptor, which also closes its
  // copy of the write end. Only after the second copy is closed too can drain see the end of file.
  // The descriptor is restored nowhere else, so each capture needs this call, and as nothing reads
  // before it, the output has to fit in the pipe.
  std::string finish() {
    std::fflush(nullptr);
    dup2(saved_.get(), fd_);
    pipe_.write_end.reset();
    return drain(pipe_.read_end.get());
  }

private:
  int fd_;
  qv::UniqueFd saved_;
  Pipe pipe_;
};

// The newline is added whatever the message ends with, so a message with its own newline is
// followed by an empty line.
TEST(Messages, ErrorPrintWritesOnePrefixedLine) {
  Capture err(STDERR_FILENO);
  ErrorPrint("abc");
  const std::string plain = err.finish();
  EXPECT_EQ(plain, "ERROR: abc\n");
  EXPECT_EQ(plain.size(), 11u);

  Capture err2(STDERR_FILENO);
  ErrorPrint("%s failed: %d\n", "qvpkSetJobAttr", -1);
  EXPECT_EQ(err2.finish(), "ERROR: qvpkSetJobAttr failed: -1\n\n");
}

// DebugPrint writes to standard error and, unlike ErrorPrint, adds no newline. The variable is
// first unset and later set within one process, so the switch must take effect even after a silent
// call.
TEST(Messages, DebugPrintIsSilentUnlessSwitchedOn) {
  unsetenv("QVPK_DEBUG");
  Capture out(STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  DebugPrint("qvprocWriteData: Error\n");
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(out.finish(), "");

  proctest::EnvVar on("QVPK_DEBUG", "1");
  Capture err2(STDERR_FILENO);
  DebugPrint("qvprocWriteData: Error\n");
  EXPECT_EQ(err2.finish(), "DEBUG: qvprocWriteData: Error\n");
}

} // namespace
