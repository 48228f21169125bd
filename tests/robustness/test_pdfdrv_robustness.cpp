// qvpdfdrv against misbehaving print modules, cancellations at every stage and hostile
// input: the real program as the spooler starts it, the reference print module's
// transcript as the record of what crossed the pipes. The test adopts every orphan, so
// a process the filter fails to reap shows up.
#include <gtest/gtest.h>

#include <algorithm>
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
  void start_with(const std::string &document, const std::string &options = "") {
    const std::string input = dir.file("input");
    std::ofstream(input, std::ios::binary) << document;
    const qv::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const qv::UniqueFd out(open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    pid = robust::spawn(QVPDFDRV_PATH, args(options, input), env, null.get(), out.get(), dir.file("stderr"));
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
  const char *message;
  std::vector<int> codes;
  const char *last_line; // how the module ended; nullptr: killed, no END line
};

const ModuleRow kModuleRows[] = {
    {"exits after the end of output", {"QVREF_EXIT_AFTER=7"}, 0, 0, 255, "",
     {3, 1, 7, 7, 7, 7, 2}, "END exit-after"},
    {"closes its response pipe at the job attributes", {"QVREF_CLOSE_RES_AFTER=1"}, 0, 0, 255,
     "ERROR: qvpkSetJobAttr\n", {3, 240}, "END 240"},
    {"closes its response pipe at the first block", {"QVREF_CLOSE_RES_AFTER=3"}, 0, 0, 255,
     "ERROR: qvpdfdrv write error,", {3, 1, 7, 2, 240}, "END 240"},
    {"echoes the wrong code for the job attributes", {"QVREF_WRONG_ECHO=3"}, 0, 0, 255,
     "ERROR: qvpkSetJobAttr\n", {3, 240}, "END 240"},
    {"echoes the wrong code for a block", {"QVREF_WRONG_ECHO=7"}, 0, 0, 255,
     "ERROR: qvpdfdrv write error,", {3, 1, 7, 2, 240}, "END 240"},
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
    {"announces the largest payload and sends none", {"QVREF_RAW_RESPONSE=7:07000000FF7F"}, 3, 0,
     255, "ERROR: qvpdfdrv write error,", {3, 1, 7, 240}, "END 240"},
    {"never answers a block nor ends", {"QVREF_HANG_AFTER=3"}, 3, 1, 255,
     "ERROR: qvpdfdrv write error,", {3, 1, 7}, nullptr},
};

// Each row: the specified status and message, no hang beyond a SIGTERM, nothing left
// running, and a job that reports success delivered every byte.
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
    if (row.status == 0) {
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

// A PPD of 20 MB keeps the filter inside the attribute builder long enough to stop it
// there (it holds the PPD open, which the stopped process shows); the SIGTERM sent
// while it is stopped is handled as it goes on.
TEST_F(PdfdrvRobustness, SigtermWhileTheAttributesAreBuiltStartsNothing) {
  const std::string ppd = dir.file("large.ppd");
  std::ofstream(ppd, std::ios::binary) << read_file(QV_MINIMAL_PPD)
                                       << repeated("*% filler filler filler filler filler\n", 500000);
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
// ends that wait, the probe is killed and reaped, and the job, now in direct mode,
// ends at the first check of the copy loop with nothing written.
TEST_F(PdfdrvRobustness, SigtermDuringTheProbeEndsTheJobBeforeAnyOutput) {
  env.push_back("QVREF_PROBE_SIGNAL=" + std::to_string(SIGSTOP));
  start_with(kDocument);
  ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
  ASSERT_TRUE(robust::eventually([&] {
    const std::vector<pid_t> probe = robust::children_of(pid);
    return probe.size() == 1 && robust::state(probe[0]) == 'T';
  }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(delivered(), "");
  EXPECT_EQ(proctest::read_lines(transcript), std::vector<std::string>{"ARGV 0 qvpkmodulezdl4r"});
}

// The module is slow to answer a block: the SIGTERM ends the wait for its answer, which
// fails the block. The module, released once the filter waits for it to end, still
// finds the response pipe open, answers, and reads 240: no SIGPIPE kills it, though it
// keeps the default disposition.
TEST_F(PdfdrvRobustness, SigtermWhileWaitingForAnAnswerFailsTheBlock) {
  env.push_back("QVREF_SIGPIPE_DEFAULT=1");
  env.push_back("QVREF_STALL_AFTER=3");
  env.push_back("QVREF_STALL_FILE=" + dir.file("go"));
  start_with(kDocument);
  wait_blocked_on_module(3);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(robust::wait_blocked(pid, SYS_wait4));
  std::ofstream(dir.file("go")).close();
  EXPECT_EQ(finish(), 255);
  EXPECT_EQ(err(), "ERROR: qvpdfdrv write error," + std::to_string(EINTR) + ".\n");
  EXPECT_EQ(codes(), (std::vector<int>{3, 1, 7, 240}));
  EXPECT_EQ(jobtest::last_line(transcript), "END 240");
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
// blocks with nothing written, and the SIGTERM makes it fail. What is in the pipe is
// the document's beginning, once.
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
  EXPECT_EQ(finish(), 255);
  EXPECT_EQ(err(), "ERROR: qvpdfdrv write error," + std::to_string(EINTR) + ".\n");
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
      {"enormous, 20 MB with 2,000 driver lines",
       minimal + repeated("*QVMaxCopies: \"999\"\n" + repeated("*% filler filler filler\n", 400), 2000), 0},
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

struct OptionRow {
  const char *name;
  std::string options;
  bool direct;
  int status;
  const char *message;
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
      {"a value beyond the frame, direct mode", huge, true, 0, "", {}},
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

} // namespace
