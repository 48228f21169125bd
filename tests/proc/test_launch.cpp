// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Module processes against the reference modules: the probe's answers, the command
// lines and where the pipes arrive, clean-up after launches, dead and silent modules.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

#include "proc_test_util.h"
#include "qvpkproc.h"
#include "qvpkproc_internal.h"

namespace {

using proctest::EnvVar;
using proctest::Pipe;
using proctest::read_lines;
using proctest::TempDir;

// Each test records the modules it starts in its own transcript.
class ModuleTest : public ::testing::Test {
protected:
  TempDir dir_;
  std::string transcript_ = dir_.file("transcript");
  EnvVar transcript_var_{"QVREF_TRANSCRIPT", transcript_};
};

// A launched module; closing its channel is its end of file, and it is always reaped.
struct Module {
  int pid = -1;
  ModuleChannel channel{-1, -1, -1};

  int close_and_wait() {
    for (const int fd : {channel.cmd_fd, channel.res_fd, channel.dat_fd})
      if (fd >= 0)
        close(fd);
    channel = {-1, -1, -1};
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) != pid)
      status = -1;
    pid = -1;
    return status;
  }
  ~Module() {
    if (pid > 0)
      kill(pid, SIGKILL);
    close_and_wait();
  }
};

std::string fd_link(int pid, int fd) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

int links_to(int pid, const std::string &target) {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    count += std::filesystem::read_symlink(entry.path()).string() == target;
  return count;
}

std::vector<std::string> argv_lines(const std::string &transcript) {
  std::vector<std::string> out;
  for (const std::string &line : read_lines(transcript))
    if (line.rfind("ARGV ", 0) == 0)
      out.push_back(line);
  return out;
}

int option_value(const std::string &argv_line, const std::string &option) {
  const size_t at = argv_line.find(option);
  return at == std::string::npos ? -1 : std::atoi(argv_line.c_str() + at + option.size());
}

TEST_F(ModuleTest, ProbeAnswersByHowTheModuleEnded) {
  static const struct {
    const char *knob;
    const char *value;
    int answer;
  } cases[] = {
      {"QVREF_PROBE_EXIT", "44", 0},
      {"QVREF_PROBE_EXIT", "0", 1},
      {"QVREF_PROBE_EXIT", "1", 1},
      {"QVREF_PROBE_SIGNAL", "9", 1},
      {"QVREF_PROBE_SIGNAL", "15", 1},
  };
  size_t lines = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.knob) + "=" + c.value);
    EnvVar knob(c.knob, c.value);
    const qvpk::Probe probe = qvpk::probe_print_module({});
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.error, 0) << "the module started: no exec error to report";
    EXPECT_TRUE(proctest::no_children_left());
    // One argument only, the bare program name.
    const auto recorded = read_lines(transcript_);
    ASSERT_EQ(recorded.size(), ++lines);
    EXPECT_EQ(recorded.back(), "ARGV 0 qvpkmodulezdl4r");
  }
}

volatile sig_atomic_t g_sigterm_seen = 0;
extern "C" void note_sigterm(int) { g_sigterm_seen = 1; }

// Delivers SIGTERM to the calling thread, again and again, until stopped: whichever
// blocking call it is in when one lands is interrupted, however late the call starts.
class SigtermRain {
public:
  SigtermRain() : target_(pthread_self()) {
    struct sigaction action {};
    action.sa_handler = note_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART, as in the filter
    sigaction(SIGTERM, &action, &old_);
    sender_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~SigtermRain() {
    stop_ = true;
    sender_.join();
    sigaction(SIGTERM, &old_, nullptr);
  }
  SigtermRain(const SigtermRain &) = delete;
  SigtermRain &operator=(const SigtermRain &) = delete;

private:
  pthread_t target_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// A stopped probe never ends by itself; SIGTERM during the wait must not leave it behind.
TEST_F(ModuleTest, ProbeInterruptedBySigtermReapsItsChild) {
  EnvVar stop_self("QVREF_PROBE_SIGNAL", std::to_string(SIGSTOP));
  int answer = 0;
  {
    SigtermRain rain;
    answer = qvprocCanExecModule();
  }
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(g_sigterm_seen, 1);
  EXPECT_TRUE(proctest::no_children_left());
}

TEST_F(ModuleTest, PipesArriveWhereTheCommandLineSays) {
  Pipe output;
  Module m;
  ASSERT_EQ(qvprocCreateProcess(&m.pid, &m.channel, /*format*/ 3, output.write_end.get()), 0);
  ASSERT_GT(m.pid, 0);

  // Command and response pipes, then the data pipe through to the output.
  ASSERT_EQ(qvprocWriteCommand(m.channel, 1, nullptr, 0), 0);
  EXPECT_EQ(qvprocCheckResponse(m.channel, 1, nullptr, nullptr), 0);
  ASSERT_EQ(qvprocWriteCommand(m.channel, 7, "5", 2), 0);
  ASSERT_EQ(qvprocWriteData(m.channel, "hello", 5), 0);
  EXPECT_EQ(qvprocCheckResponse(m.channel, 7, nullptr, nullptr), 0);
  char copied[5] = {};
  ASSERT_EQ(read(output.read_end.get(), copied, 5), 5);
  EXPECT_EQ(std::string(copied, 5), "hello");

  const auto args = argv_lines(transcript_);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "ARGV 0 " QV_TEST_MODULE_DIR "/qvpkmodulezdl4r");
  EXPECT_EQ(args[1], "ARGV 1 --format=3");
  EXPECT_EQ(args[2], "ARGV 2 --output=" + std::to_string(output.write_end.get()));
  const std::map<int, int> module_to_filter = {
      {option_value(args[3], "ARGV 3 --cmd_fd="), m.channel.cmd_fd},
      {option_value(args[4], "ARGV 4 --res_fd="), m.channel.res_fd},
      {option_value(args[5], "ARGV 5 --dat_fd="), m.channel.dat_fd},
  };
  ASSERT_EQ(module_to_filter.size(), 3u);
  for (const auto &[module_fd, filter_fd] : module_to_filter) {
    SCOPED_TRACE(module_fd);
    const std::string pipe_name = fd_link(getpid(), filter_fd);
    EXPECT_EQ(fd_link(m.pid, module_fd), pipe_name);
    EXPECT_EQ(links_to(m.pid, pipe_name), 1); // the filter's end did not go along
  }
  EXPECT_EQ(m.close_and_wait(), 0);
  const auto recorded = read_lines(transcript_);
  EXPECT_EQ(std::vector<std::string>(recorded.end() - 3, recorded.end()),
            (std::vector<std::string>{"CMD 1 0 - 0", "CMD 7 2 5\\x00 5", "END eof"}));
}

TEST_F(ModuleTest, BidiOptionTextArrivesAsOneLastArgument) {
  static const char *const texts[] = {"A=1", "a b;\"c\" 'd'\t$HOME `x` \\ *;"};
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    std::filesystem::remove(transcript_);
    Module m;
    ASSERT_EQ(qvprocCreateProcess_BIDI(&m.pid, &m.channel, /*format*/ 3, /*output*/ 1, text), 0);
    const int32_t value = 1;
    ASSERT_EQ(qvprocWriteCommand(m.channel, 18, &value, 4), 0);
    EXPECT_EQ(qvprocCheckResponse(m.channel, 18, nullptr, nullptr), 0);
    const auto args = argv_lines(transcript_);
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0], "ARGV 0 " QV_TEST_MODULE_DIR "/qvpkbidir");
    EXPECT_EQ(args[6], "ARGV 6 " + proctest::escape(std::string("--opt_list=") + text));
    EXPECT_EQ(m.close_and_wait(), 0);
  }
}

TEST_F(ModuleTest, LaunchesLeaveNoDescriptorOrZombie) {
  const int before = proctest::count_open_fds();
  Module print, bidi;
  ASSERT_EQ(qvprocCreateProcess(&print.pid, &print.channel, 3, 1), 0);
  ASSERT_EQ(qvprocCreateProcess_BIDI(&bidi.pid, &bidi.channel, 3, 1, "A=1"), 0);
  EXPECT_EQ(proctest::count_open_fds(), before + 6); // the two channels, nothing more
  // A module started later holds none of the earlier module's pipes (the answer shows
  // that the bidi module runs, past its exec).
  const int32_t value = 0;
  ASSERT_EQ(qvprocWriteCommand(bidi.channel, 19, &value, 4), 0);
  ASSERT_EQ(qvprocCheckResponse(bidi.channel, 19, nullptr, nullptr), 0);
  for (const int fd : {print.channel.cmd_fd, print.channel.res_fd, print.channel.dat_fd})
    EXPECT_EQ(links_to(bidi.pid, fd_link(getpid(), fd)), 0) << fd;
  EXPECT_EQ(bidi.close_and_wait(), 0);
  EXPECT_EQ(print.close_and_wait(), 0);
  EXPECT_EQ(proctest::count_open_fds(), before);
  EXPECT_TRUE(proctest::no_children_left());
}

// The lowest descriptor numbers that are free, as pipe() hands them out.
std::vector<int> free_fds(int how_many) {
  std::vector<int> out;
  for (int fd = 0; static_cast<int>(out.size()) < how_many; ++fd)
    if (fcntl(fd, F_GETFD) < 0)
      out.push_back(fd);
  return out;
}

TEST_F(ModuleTest, FailedPipeClosesThePipesBeforeIt) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int before = proctest::count_open_fds();
  const std::vector<int> slots = free_fds(6);
  for (int pipes_made = 0; pipes_made < 3; ++pipes_made) {
    SCOPED_TRACE(pipes_made);
    // Descriptors from slots[2 * pipes_made] on are refused, so that pipe fails.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(slots[static_cast<size_t>(2 * pipes_made)]);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int pid = 4242;
    ModuleChannel channel{7, 8, 9};
    const int result = qvprocCreateProcess(&pid, &channel, 3, 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pid, 4242);
    EXPECT_EQ(channel.cmd_fd, 7);
    EXPECT_EQ(channel.dat_fd, 9);
    EXPECT_EQ(proctest::count_open_fds(), before);
    EXPECT_TRUE(proctest::no_children_left());
  }
}

TEST_F(ModuleTest, WriteToDeadModuleFailsAndFilterSurvives) {
  std::signal(SIGPIPE, SIG_DFL);
  EnvVar exit_after("QVREF_EXIT_AFTER", "1");
  Module m;
  ASSERT_EQ(qvprocCreateProcess(&m.pid, &m.channel, 3, 1), 0);
  ASSERT_EQ(qvprocWriteCommand(m.channel, 1, nullptr, 0), 0);
  EXPECT_EQ(qvprocCheckResponse(m.channel, 1, nullptr, nullptr), -1);
  int status = -1;
  ASSERT_EQ(waitpid(m.pid, &status, 0), m.pid);
  m.pid = -1;
  EXPECT_EQ(qvprocWriteCommand(m.channel, 2, nullptr, 0), -1);
  EXPECT_EQ(qvprocWriteData(m.channel, "abc", 3), -1);
}

TEST_F(ModuleTest, SigtermUnblocksReadFromSilentModule) {
  EnvVar hang("QVREF_HANG_AFTER", "1");
  Module m;
  ASSERT_EQ(qvprocCreateProcess(&m.pid, &m.channel, 3, 1), 0);
  ASSERT_EQ(qvprocWriteCommand(m.channel, 1, nullptr, 0), 0);
  int result = 0;
  {
    SigtermRain rain;
    result = qvprocCheckResponse(m.channel, 1, nullptr, nullptr);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(g_sigterm_seen, 1);
  EXPECT_EQ(qvprocTermProcess(m.pid), 0); // ignored by the module: it learns of ends by 240
}

TEST(TermProcess, RefusesIdsThatAreNoSingleProcess) {
  EXPECT_EQ(qvprocTermProcess(0), -1);
  EXPECT_EQ(qvprocTermProcess(-1), -1);
}

} // namespace
