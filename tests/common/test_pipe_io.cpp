// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The module pipe writer: packet frames, full writes, and a vanished reader reported
// as a failure rather than a SIGPIPE death.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pipe_io.h"

namespace {

// Sends packets, plain writes and gathered writes through real pipes and compares what arrives
// with what was sent. Pipe owns both ends and marks a closed one with -1, so a test that closes an
// end itself must set it to -1 or the destructor closes it twice. A reader sees the end of the
// data only once the write end is closed, which is why that comes before each join. The SIGPIPE
// tests drop the read end first, then inspect the signal mask and the pending set.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0)
      close(r);
    if (w >= 0)
      close(w);
  }
  // Reading starts only after the writer has returned, so the data must fit in the pipe; a larger
  // write would block before this is reached.
  std::vector<unsigned char> drain() {
    close(w);
    w = -1;
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(r, buf, sizeof buf)) > 0)
      out.insert(out.end(), buf, buf + n);
    return out;
  }
};

// Reads `fd` to its end on a thread of its own, in small pieces, into `got`.
std::thread collect(int fd, std::vector<unsigned char> &got) {
  // The vector is captured by reference: it must outlive the thread and may be read only after the
  // join.
  return std::thread([fd, &got] {
    unsigned char buf[1000];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      got.insert(got.end(), buf, buf + n);
  });
}

TEST(PipeIo, PacketsAreFramedLittleEndian) {
  static const struct {
    uint16_t code;
    std::vector<unsigned char> payload;
    std::vector<unsigned char> wire;
  } cases[] = {
      {3, {0x11, 0x22, 0x33, 0x44}, {0x03, 0x00, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44}},
      {7, {'4', '0', '9', '6', 0}, {0x07, 0x00, 0x05, 0x00, 0x34, 0x30, 0x39, 0x36, 0x00}},
      {240, {}, {0xF0, 0x00, 0x00, 0x00}},
      {2, {}, {0x02, 0x00, 0x00, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    Pipe p;
    // An empty vector's data() may or may not be null, so null is passed explicitly to pin down
    // that case.
    const void *payload = c.payload.empty() ? nullptr : c.payload.data();
    EXPECT_EQ(qv_write_packet(p.w, c.code, payload, static_cast<int>(c.payload.size())), 0);
    EXPECT_EQ(p.drain(), c.wire);
  }
}

TEST(PipeIo, PayloadBeyondTheLengthFieldIsRefusedWhole) {
  Pipe p;
  // One byte more than a 16-bit length can hold. The empty drain below shows that not even the
  // header was written.
  std::vector<unsigned char> big(65536, 'a');
  EXPECT_EQ(qv_write_packet(p.w, 3, big.data(), 65536), -1);
  EXPECT_EQ(qv_write_packet(p.w, 3, big.data(), -1), -1);
  EXPECT_TRUE(p.drain().empty());
  Pipe q;
  size_t got = 0;
  // 65535 bytes and the 4-byte header exceed the usual 64 KiB of a Linux pipe, so the reader has
  // to run alongside the write.
  std::thread reader([&] {
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(q.r, buf, sizeof buf)) > 0)
      got += static_cast<size_t>(n);
  });
  EXPECT_EQ(qv_write_packet(q.w, 3, big.data(), 65535), 0);
  close(q.w);
  q.w = -1;
  reader.join();
  EXPECT_EQ(got, 65535u + 4u);
}

TEST(PipeIo, LargeWriteArrivesWholeThroughASmallPipe) {
  Pipe p;
  fcntl(p.w, F_SETPIPE_SZ, 4096);
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i * 31);
  std::vector<unsigned char> got;
  std::thread reader = collect(p.r, got);
  EXPECT_EQ(qv_write_pipe(p.w, data.data(), static_cast<int>(data.size())), 0);
  close(p.w);
  p.w = -1;
  reader.join();
  EXPECT_EQ(got, data);
  // Zero bytes succeed even on descriptor -1.
  EXPECT_EQ(qv_write_pipe(-1, data.data(), 0), 0);
}

TEST(PipeIo, VanishedReaderFailsTheWriteAndLeavesNoSignalBehind) {
  // Default SIGPIPE disposition: without the hold this process would die here.
  ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
  Pipe p;
  close(p.r);
  p.r = -1;
  EXPECT_EQ(qv_write_pipe(p.w, "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  // A blocked SIGPIPE left pending would kill the process as soon as it was unblocked, so both the
  // pending set and the mask must be clear.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

TEST(PipeIo, GatheredPiecesArriveInOrderThroughASmallPipe) {
  Pipe p;
  fcntl(p.w, F_SETPIPE_SZ, 4096);
  // Pieces of odd sizes, an empty one among them, so that short writes end mid-piece.
  std::vector<std::vector<unsigned char>> pieces;
  std::vector<unsigned char> want;
  for (size_t i = 0; i < 300; ++i) {
    // Piece 1 has 1+37 = 38 bytes, piece 3 none, piece 200 has 1+7400%5000 = 2401.
    pieces.emplace_back(i % 7 == 3 ? 0 : 1 + (i * 37) % 5000, static_cast<unsigned char>(i));
    want.insert(want.end(), pieces.back().begin(), pieces.back().end());
  }
  // The entries point into the pieces' storage, so the pieces must stay unchanged until the write
  // returns.
  std::vector<iovec> iov;
  for (auto &piece : pieces)
    iov.push_back({piece.data(), piece.size()});
  std::vector<unsigned char> got;
  std::thread reader = collect(p.r, got);
  EXPECT_EQ(qv_write_pipev(p.w, iov.data(), static_cast<int>(iov.size())), 0);
  close(p.w);
  p.w = -1;
  reader.join();
  EXPECT_EQ(got, want);
}

TEST(PipeIo, HoldAcrossWritesKeepsSigpipeBackUntilTheOutermostEnds) {
  ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
  const auto blocked = [] {
    sigset_t mask;
    // With a null set nothing changes; the call only reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
  };
  Pipe p;
  close(p.r);
  p.r = -1;
  {
    qv::SigpipeHold outer;
    {
      qv::SigpipeHold inner;
      EXPECT_EQ(qv_write_pipe(p.w, "abc", 3), -1);
      EXPECT_EQ(errno, EPIPE);
    }
    EXPECT_TRUE(blocked()); // the inner end leaves the outer hold in force
    EXPECT_EQ(qv_write_packet(p.w, 2, nullptr, 0), -1);
  }
  EXPECT_FALSE(blocked());
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(PipeIo, HoldLeavesACallersOwnBlockOfSigpipeAlone) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  { qv::SigpipeHold hold; }
  sigset_t mask;
  // One call takes the mask as the hold left it and removes the block, so later tests do not
  // inherit it.
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGPIPE));
}

} // namespace
