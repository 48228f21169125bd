// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvpdfdrv against misbehaving print modules, cancellations at every stage and hostile
// input: the real program as the spooler starts it, the reference print module's
// transcript as the record of what crossed the pipes. The test adopts every orphan, so
// a process the filter fails to reap shows up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <vector>

#include "job_test_util.h"
#include "pipe_io.h"
#include "robust_util.h"

namespace {

using jobtest::read_file;
using namespace std::string_literals;

const std::vector<int> kWholeJob{3, 1, 7, 7, 7, 7, 2, 240};
const std::string kDocument = jobtest::document(3 * 4096 + 10);

std::string repeated(const std::string &line, size_t times) {
  std::string out;
  out.reserve(line.size() * times);
  for (size_t i = 0; i < times; ++i)
    out += line;
  return out;
}

// Which filter, and what its caller leaves it.
struct Launch {
  const char *program = QVPDFDRV_PATH;
  robust::Start how{};
  bool stdout_closed = false;
  bool stderr_closed = false;
  bool input_on_stdin = false; // as the spooler hands it over; otherwise a file argument
};

class PdfdrvRobustness : public ::testing::Test {
protected:
  proctest::TempDir dir;
  std::string transcript = dir.file("transcript");
  std::vector<std::string> env{"QVREF_TRANSCRIPT=" + transcript, "PPD=" QV_MINIMAL_PPD};
  pid_t pid = -1;

  void SetUp() override { ASSERT_TRUE(robust::become_subreaper()); }
  void TearDown() override { EXPECT_TRUE(robust::no_process_left_behind()); }

  static std::vector<std::string> args(const std::string &options, const std::string &input = "") {
    std::vector<std::string> out{"7", "alice", "report", "1", options};
    if (!input.empty())
      out.push_back(input);
    return out;
  }

  // The filter with `document` in a file, standard output into a file.
  void start_with(const std::string &document, const std::string &options = "", const Launch &launch = {}) {
    const std::string input = dir.file("input");
    std::ofstream(input, std::ios::binary) << document;
    std::filesystem::remove(dir.file("stderr"));
    const qv::UniqueFd in(open(launch.input_on_stdin ? input.c_str() : "/dev/null", O_RDONLY | O_CLOEXEC));
    const qv::UniqueFd out(open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    pid = robust::spawn(launch.program, args(options, launch.input_on_stdin ? "" : input), env, in.get(),
                        launch.stdout_closed ? -1 : out.get(), launch.stderr_closed ? "" : dir.file("stderr"),
                        launch.how);
    ASSERT_GT(pid, 0);
  }

  // The exit status; the filter must have reaped everything it started by then.
  int finish() {
    const int status = robust::wait_exit(pid);
    EXPECT_NE(status, -1) << "the filter hung";
    EXPECT_TRUE(proctest::no_children_left()) << "the filter left a process behind";
    return status;
  }

  std::string err() const { return read_file(dir.file("stderr")); }
  std::string delivered() const { return read_file(dir.file("stdout")); }

  std::vector<int> codes() const {
    std::vector<int> out;
    for (const std::string &line : jobtest::commands(transcript))
      out.push_back(std::atoi(line.c_str() + 4));
    return out;
  }

  // Once the module has received `count` commands and the filter waits for its answer.
  void wait_blocked_on_module(size_t count) {
    ASSERT_TRUE(robust::eventually([&] { return jobtest::commands(transcript).size() >= count; }));
    ASSERT_EQ(jobtest::commands(transcript).size(), count);
    ASSERT_TRUE(robust::wait_blocked(pid, SYS_read, [&](const unsigned long *a) {
      return robust::fd_target(pid, static_cast<int>(a[0])).starts_with("pipe:");
    }));
  }
};

// One line naming the failed step; a message that ends in a number is matched up to it.
void expect_message(const std::string &err, const std::string &message) {
  if (message.empty() || message.back() == '\n') {
    EXPECT_EQ(err, message);
  } else {
    EXPECT_EQ(err.rfind(message, 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(".\n") && std::count(err.begin(), err.end(), '\n') == 1) << err;
  }
}

struct ModuleRow {
  const char *name;
  std::vector<std::string> knobs;
  size_t block_at;   // commands received when the filter is stuck and gets a SIGTERM; 0: never
  int final_sigterm; // 1: a second SIGTERM once the filter waits for the module to end
  int status;
  std::string message;
  std::vector<int> codes;
  const char *last_line; // how the module ended; nullptr: killed, no END line
};

const ModuleRow kModuleRows[] = {
    {"exits after the end of output", {"QVREF_EXIT_AFTER=7"}, 0, 0, 255, "",
     {3, 1, 7, 7, 7, 7, 2}, "END exit-after"},
    {"closes its response pipe at the job attributes", {"QVREF_CLOSE_RES_AFTER=1"}, 0, 0, 255,
     "ERROR: qvpkSetJobAttr\n", {3, 240}, "END 240"},
    {"closes its response pipe at the first block", {"QVREF_CLOSE_RES_AFTER=3"}, 0, 0, 255,
     jobtest::kNotTaken, {3, 1, 7, 2, 240}, "END 240"},
    {"echoes the wrong code for the job attributes", {"QVREF_WRONG_ECHO=3"}, 0, 0, 255,
     "ERROR: qvpkSetJobAttr\n", {3, 240}, "END 240"},
    {"echoes the wrong code for a block", {"QVREF_WRONG_ECHO=7"}, 0, 0, 255, jobtest::kNotTaken,
     {3, 1, 7, 2, 240}, "END 240"},
    {"announces a negative payload length", {"QVREF_RAW_RESPONSE=7:070000000080"}, 0, 0, 0, "",
     kWholeJob, "END 240"},
    {"adds a payload nobody asked for", {"QVREF_EXTRA_PAYLOAD=7:unasked"}, 0, 0, 0, "", kWholeJob,
     "END 240"},
    {"cuts its payload short and closes", {"QVREF_PARTIAL_PAYLOAD=3:10:4"}, 0, 0, 255,
     "ERROR: qvpkSetJobAttr\n", {3, 240}, "END 240"},
    {"refuses the start of output", {"QVREF_RESULT=1:-2"}, 0, 0, 255, "ERROR: qvpkStartOutput\n",
     {3, 1, 240}, "END 240"},
    {"refuses the end of output", {"QVREF_RESULT=2:-1"}, 0, 0, 255, "", kWholeJob, "END 240"},
    {"answers the end of output with a positive result", {"QVREF_RESULT=2:1"}, 0, 0, 0, "", kWholeJob,
     "END 240"},
    {"sends half a response header", {"QVREF_RAW_RESPONSE=3:0300"}, 1, 0, 255,
     "ERROR: qvpkSetJobAttr\n", {3, 240}, "END 240"},
    // A block that the cancellation cuts short ends the job as cancelled.
    {"announces the largest payload and sends none", {"QVREF_RAW_RESPONSE=7:07000000FF7F"}, 3, 0,
     0, "", {3, 1, 7, 240}, "END 240"},
    {"never answers a block nor ends", {"QVREF_HANG_AFTER=3"}, 3, 1, 0, "", {3, 1, 7}, nullptr},
};

// Each row: the row's exit status and message, no hang beyond a SIGTERM, nothing left
// running, and a job that reports success without a cancellation delivered every byte.
TEST_F(PdfdrvRobustness, MisbehavingModuleEndsTheJobWithItsStatus) {
  for (const ModuleRow &row : kModuleRows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(transcript);
    env.resize(2);
    env.insert(env.end(), row.knobs.begin(), row.knobs.end());
    start_with(kDocument);
    if (row.block_at > 0) {
      wait_blocked_on_module(row.block_at);
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    if (row.final_sigterm != 0) {
      ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    EXPECT_EQ(finish(), row.status);
    expect_message(err(), row.message);
    EXPECT_EQ(codes(), row.codes);
    if (row.last_line != nullptr) {
      EXPECT_EQ(jobtest::last_line(transcript), row.last_line);
    }
    if (row.status == 0 && row.block_at == 0) {
      EXPECT_TRUE(delivered() == kDocument) << delivered().size() << " bytes delivered";
    }
  }
}

// A slow module holds the filter in its wait for an answer, with no descriptor of the
// filter's beyond its three pipe ends reaching the module; released, the job completes.
TEST_F(PdfdrvRobustness, SlowModuleIsWaitedForWithOnlyThePipesShared) {
  env.push_back("QVREF_STALL_AFTER=3");
  env.push_back("QVREF_STALL_FILE=" + dir.file("go"));
  start_with(kDocument);
  wait_blocked_on_module(3);

  const std::vector<pid_t> modules = robust::children_of(pid);
  ASSERT_EQ(modules.size(), 1u) << "the probe has been reaped, the module runs";
  const auto targets = [](pid_t p) {
    std::vector<std::string> out;
    for (const int fd : robust::own_fds(p))
      out.push_back(robust::fd_target(p, fd).starts_with("pipe:") ? "pipe" : robust::fd_target(p, fd));
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(targets(pid), (std::vector<std::string>{dir.file("input"), "pipe", "pipe", "pipe"}));
  EXPECT_EQ(targets(modules[0]), (std::vector<std::string>{transcript, "pipe", "pipe", "pipe"}))
      << "the module's pipe ends and its own transcript; not the job's input";

  std::ofstream(dir.file("go")).close();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(codes(), kWholeJob);
  EXPECT_TRUE(delivered() == kDocument);
}

// ---- Cancellation ----

// A PPD of 15 MB keeps the filter inside the attribute builder long enough to stop it
// there (it holds the PPD open, which the stopped process shows); the SIGTERM sent
// while it is stopped is handled as it goes on.
TEST_F(PdfdrvRobustness, SigtermWhileTheAttributesAreBuiltStartsNothing) {
  const std::string ppd = dir.file("large.ppd");
  std::ofstream(ppd, std::ios::binary) << read_file(QV_MINIMAL_PPD)
                                       << repeated("*% filler filler filler filler filler\n", 380000);
  env[1] = "PPD=" + ppd;
  start_with(kDocument);
  const auto holds_ppd = [&] {
    for (const int fd : robust::open_fds(pid))
      if (robust::fd_target(pid, fd) == ppd)
        return true;
    return false;
  };
  ASSERT_TRUE(robust::eventually([&] {
    if (!holds_ppd())
      return false;
    kill(pid, SIGSTOP);
    robust::eventually([&] { return robust::state(pid) == 'T'; });
    if (holds_ppd())
      return true;
    kill(pid, SIGCONT); // stopped between the scan and the parse: try again
    return false;
  }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(finish(), 255);
  EXPECT_EQ(err(), "");
  EXPECT_FALSE(std::filesystem::exists(transcript)) << "not even the probe may run";
}

// The probe stops itself, so the filter is held in its wait for the probe: the SIGTERM
// ends that wait, the probe is killed and reaped, and the job ends as one cancelled
// before its handle was made: nothing written, no message.
TEST_F(PdfdrvRobustness, SigtermDuringTheProbeEndsTheJobBeforeAnyOutput) {
  env.push_back("QVREF_PROBE_SIGNAL=" + std::to_string(SIGSTOP));
  start_with(kDocument);
  ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
  ASSERT_TRUE(robust::eventually([&] {
    const std::vector<pid_t> probe = robust::children_of(pid);
    return probe.size() == 1 && robust::state(probe[0]) == 'T';
  }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(finish(), 255);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(delivered(), "");
  EXPECT_EQ(proctest::read_lines(transcript), std::vector<std::string>{"ARGV 0 qvpkmodulezdl4r"});
}

// The module is slow to answer a block: the SIGTERM ends the wait for its answer, and
// the job ends as cancelled, not as failed. The module, released once the filter waits
// for it to end, still finds the response pipe open, answers, and reads 240: no SIGPIPE
// kills it, though it keeps the default disposition. The same when the caller left
// SIGTERM blocked: the filter unblocks it.
TEST_F(PdfdrvRobustness, SigtermWhileWaitingForAnAnswerCancelsTheJob) {
  env.push_back("QVREF_SIGPIPE_DEFAULT=1");
  env.push_back("QVREF_STALL_AFTER=3");
  env.push_back("QVREF_STALL_FILE=" + dir.file("go"));
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "signals blocked by the caller" : "plain start");
    std::filesystem::remove(transcript);
    std::filesystem::remove(dir.file("go"));
    start_with(kDocument, "", {.how = {.block_signals = blocked}});
    wait_blocked_on_module(3);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
    std::ofstream(dir.file("go")).close();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(err(), "");
    EXPECT_EQ(codes(), (std::vector<int>{3, 1, 7, 240}));
    EXPECT_EQ(jobtest::last_line(transcript), "END 240");
  }
}

// The cancellation comes while the module is still busy with its answer, and another
// termination request while the filter waits for the module to end: the module, whose
// 240 is waiting for it, is given a moment to read it instead of being killed at once.
TEST_F(PdfdrvRobustness, SigtermDuringTheFinalWaitLeavesTheModuleTimeToRead240) {
  env.push_back("QVREF_SIGPIPE_DEFAULT=1");
  env.push_back("QVREF_ANSWER_DELAY=7:800");
  start_with(kDocument);
  wait_blocked_on_module(3);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_NE(finish(), -1);
  EXPECT_EQ(codes(), (std::vector<int>{3, 1, 7, 240}));
  EXPECT_EQ(jobtest::last_line(transcript), "END 240") << "the module was killed before it read 240";
}

// Direct mode into a pipe that nobody reads: the first 64 KiB fill it, the next write
// blocks with nothing written, and the SIGTERM cuts it short, which ends the job as
// cancelled. What is in the pipe is the document's beginning, once.
TEST_F(PdfdrvRobustness, SigtermDuringABlockedWriteToAFullPipe) {
  env.push_back("QVREF_PROBE_EXIT=44");
  const std::string document = jobtest::document(3 * 65536);
  const std::string input = dir.file("input");
  std::ofstream(input, std::ios::binary) << document;
  proctest::Pipe out;
  fcntl(out.read_end.get(), F_SETFD, FD_CLOEXEC);
  fcntl(out.write_end.get(), F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(fcntl(out.write_end.get(), F_SETPIPE_SZ, 65536), 65536);
  const qv::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  pid = robust::spawn(QVPDFDRV_PATH, args("", input), env, null.get(), out.write_end.get(), dir.file("stderr"));
  ASSERT_GT(pid, 0);
  out.write_end.reset();
  ASSERT_TRUE(robust::eventually([&] { return robust::blocked_in(pid).writes_to(1); }));
  int held = 0;
  ASSERT_EQ(ioctl(out.read_end.get(), FIONREAD, &held), 0);
  ASSERT_EQ(held, 65536);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(err(), jobtest::module_warning("not usable"));
  EXPECT_TRUE(proctest::drain(out.read_end.get()) == document.substr(0, 65536));
}

// ---- Hostile input ----

struct PpdRow {
  const char *name;
  std::string text;
  int status; // 0: the job runs; 255: "can't make parameter", before anything starts
};

TEST_F(PdfdrvRobustness, HostilePpdFilesFailCleanlyOrRun) {
  const std::string minimal = read_file(QV_MINIMAL_PPD);
  std::string binary = jobtest::document(65536, 7);
  const std::string long_value = "*QVMaxDocStr: \"" + std::string(10000, 'v') + "\"\n";
  const PpdRow rows[] = {
      {"empty", "", 255},
      {"binary", binary, 255},
      {"binary with a driver keyword line", binary + "\n*QVMaxCopies: \"9\"\n", 255},
      // A line ends at its first NUL for the scan; the PPD parser takes the rest.
      {"NUL bytes inside lines",
       "*PPD-Adobe: \"4.3\"\n*QVMax\0Copies: \"9\"\n*QVMaxGutter: \"3\0000\"\n"s, 0},
      // The PPD parser refuses lines beyond 255 characters.
      {"a 10,000-character driver line", minimal + long_value, 255},
      {"a 10,000-character comment", minimal + "*%" + std::string(10000, 'c') + "\n", 255},
      // Far more driver entries than the 4094 characters the attributes take from the
      // PPD. (The PPD parser grows its attribute array one entry at a time, which makes
      // tens of thousands of them slow under AddressSanitizer.)
      {"enormous, 14 MB with 2,000 driver lines",
       minimal + repeated("*QVMaxCopies: \"999\"\n" + repeated("*% filler filler filler\n", 300), 2000), 0},
      // No printer's PPD comes near 16 MiB.
      {"beyond 16 MiB", minimal + repeated("*% filler filler filler\n", 720000), 255},
  };
  for (const PpdRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(transcript);
    const std::string ppd = dir.file("hostile.ppd");
    std::ofstream(ppd, std::ios::binary) << row.text;
    env[1] = "PPD=" + ppd;
    start_with(kDocument);
    EXPECT_EQ(finish(), row.status);
    if (row.status == 0) {
      EXPECT_EQ(err(), "");
      EXPECT_EQ(codes(), kWholeJob);
      EXPECT_TRUE(delivered() == kDocument);
      // "CMD 3 <payload length> ...": the PPD's share of the attributes is bounded.
      ASSERT_FALSE(jobtest::commands(transcript).empty());
      EXPECT_LT(std::atoi(jobtest::commands(transcript)[0].c_str() + 6), 4094 + 1000);
    } else {
      EXPECT_EQ(err(), "ERROR: can't make parameter.\n");
      EXPECT_FALSE(std::filesystem::exists(transcript));
    }
  }
}

// PPD paths that are no file of a printer are refused before a byte is scanned: a
// device or a pipe may never end (or, without a writer, never begin).
TEST_F(PdfdrvRobustness, PpdThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = dir.file("fifo.ppd");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &ppd : {std::string("/dev/zero"), fifo, dir.path()}) {
    SCOPED_TRACE(ppd);
    env[1] = "PPD=" + ppd;
    start_with(kDocument);
    EXPECT_EQ(finish(), 255);
    EXPECT_EQ(err(), "ERROR: can't make parameter.\n");
    EXPECT_FALSE(std::filesystem::exists(transcript));
  }
}


struct OptionRow {
  const char *name;
  std::string options;
  bool direct;
  int status;
  std::string message;
  std::vector<int> codes;
};

// An attribute text that the 16-bit length field cannot describe is refused whole: the
// module sees no command 3 at all, never a cut one.
TEST_F(PdfdrvRobustness, HostileOptionTextsRunOrAreRefusedWhole) {
  std::string thousands;
  for (int i = 0; i < 5000; ++i)
    thousands += "opt" + std::to_string(i) + "=value" + std::to_string(i) + " ";
  thousands += "QVJobNote=" + std::string(1000, 'n');
  const std::string huge = "QVJobNote=" + std::string(70000, 'h');
  const OptionRow rows[] = {
      {"5000 options", thousands, false, 0, "", kWholeJob},
      {"a value beyond the frame, module mode", huge, false, 255, "ERROR: qvpkSetJobAttr\n", {240}},
      {"a value beyond the frame, direct mode", huge, true, 0, jobtest::module_warning("not usable"), {}},
  };
  for (const OptionRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(transcript);
    env.resize(2);
    if (row.direct)
      env.push_back("QVREF_PROBE_EXIT=44");
    start_with(kDocument, row.options);
    EXPECT_EQ(finish(), row.status);
    EXPECT_EQ(err(), row.message);
    EXPECT_EQ(codes(), row.codes);
    if (row.status == 0) {
      EXPECT_TRUE(delivered() == kDocument);
    }
  }
}

// ---- What the caller leaves the filter ----

// The module's ends of its pipes, from the module's command line.
std::vector<int> module_pipe_fds(const std::string &transcript) {
  std::vector<int> out;
  for (const std::string &line : proctest::read_lines(transcript))
    for (const char *option : {"--cmd_fd=", "--res_fd=", "--dat_fd="})
      if (const size_t at = line.find(option); line.starts_with("ARGV ") && at != std::string::npos)
        out.push_back(std::atoi(line.c_str() + at + std::strlen(option)));
  return out;
}

// With standard output or standard error closed, no pipe may land there: the module's
// output would be a pipe of its own and the document lost, or the filter's messages
// would go down the command pipe. The module's three ends must lie above 2, and a
// failing job must show the module nothing but its commands.
TEST_F(PdfdrvRobustness, ClosedStandardDescriptorsAreFilledFirst) {
  struct Row {
    const char *name;
    Launch launch;
    std::vector<std::string> knobs;
    int status;
    std::vector<int> codes;
  } const rows[] = {
      {"standard output closed", {.stdout_closed = true, .input_on_stdin = true}, {}, 0, kWholeJob},
      {"standard error closed, a failing job", {.stderr_closed = true, .input_on_stdin = true},
       {"QVREF_RESULT=1:-2"}, 255, {3, 1, 240}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(transcript);
    env.resize(2);
    env.insert(env.end(), row.knobs.begin(), row.knobs.end());
    start_with(kDocument, "", row.launch);
    EXPECT_EQ(finish(), row.status);
    EXPECT_EQ(codes(), row.codes);
    const std::vector<int> fds = module_pipe_fds(transcript);
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_TRUE(std::ranges::all_of(fds, [](int fd) { return fd > 2; }));
    EXPECT_EQ(err(), "");
  }
}

// SIGCHLD ignored makes the kernel reap children itself, so no wait for the probe or
// the module could succeed, and the document would go to the printer raw. The filter
// sets the disposition it needs: the job goes to the module.
TEST_F(PdfdrvRobustness, InheritedSigchldIgnoreIsUndone) {
  start_with(kDocument, "", {.how = {.ignore_sigchld = true}});
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(codes(), kWholeJob);
  EXPECT_TRUE(delivered() == kDocument);
}

// On a server out of processes the probe cannot run, which says nothing about the
// module: the job must fail, so that the spooler tries again, and never print the raw
// document. The filter runs as an unprivileged user allowed no process of its own, so
// its fork fails as it would on a busy server.
TEST_F(PdfdrvRobustness, ProbeThatCannotBeStartedFailsTheJob) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to start the filter as another user";
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  // The leak checker works from a process of its own, which the limit refuses too.
  const char *asan = std::getenv("ASAN_OPTIONS");
  env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
  start_with(kDocument, "", {.how = {.no_processes = true}});
  EXPECT_EQ(finish(), 255);
  EXPECT_EQ(err(), "ERROR: qvpkNew: the print module " QV_MODULE_DIR "/qvpkmodulezdl4r could not be probed: " +
                       std::string(std::strerror(EAGAIN)) + "\n");
  EXPECT_EQ(delivered(), "");
  EXPECT_FALSE(std::filesystem::exists(transcript));
}

// A print module that cannot be run: the document goes to the printer unchanged, and
// the administrator is told once which file is at fault and why. The filter is the one
// built for a module directory of the test's making.
TEST_F(PdfdrvRobustness, ModuleThatCannotBeRunIsNamedOnce) {
  const std::string module = QV_UNUSABLE_MODULE_DIR "/qvpkmodulezdl4r";
  struct Row {
    const char *name;
    const char *content; // nullptr: no file; "": a directory
    std::filesystem::perms mode;
    const char *reason;
  } const rows[] = {
      {"missing", nullptr, {}, "not found"},
      {"without execute permission", "#!/bin/sh\nexit 0\n", std::filesystem::perms(0644), "not executable"},
      {"a directory", "", std::filesystem::perms(0755), "not executable"},
      {"a script whose interpreter is missing", "#!/nonexistent/sh\n", std::filesystem::perms(0755),
       "not executable"},
      {"a program that answers that it cannot run", "#!/bin/sh\nexit 44\n", std::filesystem::perms(0755),
       "not usable"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(module);
    if (row.content != nullptr && *row.content == '\0')
      std::filesystem::create_directory(module);
    else if (row.content != nullptr)
      std::ofstream(module) << row.content;
    if (row.content != nullptr)
      std::filesystem::permissions(module, row.mode);
    start_with(kDocument, "", {.program = QVPDFDRV_UNUSABLE_PATH});
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(err(), jobtest::module_warning(row.reason, QV_UNUSABLE_MODULE_DIR));
    EXPECT_TRUE(delivered() == kDocument);
  }
  std::filesystem::remove_all(module);
}

} // namespace
