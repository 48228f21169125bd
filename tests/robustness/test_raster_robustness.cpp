// qvrastdrv under cancellation at its blocking points and with hostile raster streams:
// the real program against the reference raster module, whose transcript records what
// arrived. The test adopts every orphan, so a module left running shows up.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

  void start(const std::string &input_path, int stdin_fd = -1) {
    qv::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    std::vector<std::string> args = rastertest::filter_args(input_path);
    pid = robust::spawn(QVRASTDRV_PATH, args, env, stdin_fd >= 0 ? stdin_fd : null.get(), null.get(),
                        dir.file("stderr"));
    ASSERT_GT(pid, 0);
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

// The filter waits for a module that is slow to end after command 3: the SIGTERM ends
// the wait, and the module, told to end and not ended, is killed and reaped with it.
// The module holds nothing of the filter's but its pipe ends.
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
  writer.reset();
  EXPECT_EQ(robust::wait_exit(pid), 0);
  const Transcript t = read_transcript(transcript);
  EXPECT_EQ(codes(t), (std::vector<unsigned>{1, 2, 4, 4, 3}));
  EXPECT_EQ(t.end, "3");
  EXPECT_TRUE(t.errors.empty());
}

} // namespace

struct StreamRow {
  const char *name;
  unsigned width, height; // of the page whose header is written
  size_t keep;            // bytes of the stream kept
  int status;
};

// Streams cut short with headers that announce more than the filter takes: refused
// before anything is sent (the module sees its pipes end), never a flood of white.
TEST_F(RasterRobustness, HostileStreamsEndBeforeAnyCommand) {
  constexpr size_t kHeaderEnd = 4 + sizeof(cups_page_header2_t);
  const StreamRow rows[] = {
      {"cut in the middle of its header", 300, 600, 900, 255},
      {"117,440,812 lines, cut after the header", 6, 117440812, kHeaderEnd, 255},
      {"a page of 7.8 GB, cut after the header", 65536, 120000, kHeaderEnd, 255},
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
    const Transcript t = read_transcript(transcript);
    EXPECT_TRUE(t.commands.empty());
    EXPECT_EQ(t.end, "eof");
  }
}
