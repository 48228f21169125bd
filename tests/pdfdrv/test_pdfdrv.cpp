// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvpdfdrv end to end: the real program started as the spooler starts it, against the
// reference print module, whose transcript shows what crossed the pipes. The test is
// the subreaper of everything the filter starts, so a module left unreaped shows up.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include <cups/cups.h>

#include "job_test_util.h"
#include "parsePPDOptions.h"
#include "pipe_io.h"
#include "spawn.h"
#include "unique_fd.h"

namespace {

using jobtest::block_line;
using jobtest::cmd_line;
using jobtest::commands;
using jobtest::read_file;

const std::string kStart = cmd_line(1, "");
const std::string kEndOutput = cmd_line(2, "");
const std::string kEnd = cmd_line(240, "");
constexpr const char *kOptions = "Duplex=DuplexNoTumble QVBindEdgeShift=1,5";

// A pipe whose ends the filter does not inherit unless one is handed to it as its
// standard input.
struct InputPipe : proctest::Pipe {
  InputPipe() {
    fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
    fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);
  }
};

struct Result {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

class PdfdrvTest : public ::testing::Test {
protected:
  jobtest::TempDir dir;
  std::string transcript = dir.file("transcript");
  std::vector<std::string> env_extra;
  pid_t pid = -1;

  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    env_extra = {"QVREF_TRANSCRIPT=" + transcript, "QVREF_OUTPUT_COPY=" + dir.file("copy"),
                 "PPD=" QV_MINIMAL_PPD};
  }
  void TearDown() override {
    EXPECT_TRUE(proctest::no_children_left()) << "a process the filter started was left behind";
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Later settings win over earlier ones and over the test's own environment.
  void setenv_child(const std::string &assignment) { env_extra.push_back(assignment); }

  // Starts the filter with `args` after the program name, standard input from
  // stdin_fd, standard output and error into files.
  void start(const std::vector<std::string> &args, int stdin_fd) {
    const qv::UniqueFd out(open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    pid = testsupport::spawn(QVPDFDRV_PATH, args, env_extra, stdin_fd, out.get(), dir.file("stderr"));
    ASSERT_GT(pid, 0);
  }

  // Waits, within a bound, for the filter to end; a filter that hangs is killed.
  Result finish() {
    Result r;
    int status = 0;
    const bool ended = jobtest::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the filter hung";
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(dir.file("stdout"));
    r.err = read_file(dir.file("stderr"));
    return r;
  }

  Result run_file(const std::string &document, const char *options = kOptions) {
    const std::string input = dir.file("input");
    std::ofstream(input, std::ios::binary) << document;
    qv::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    start({"1", "alice", "report", "1", options, input}, null.get());
    return finish();
  }

  // The job attribute string the filter must send, made the same way.
  static std::string expected_attributes(const char *ppd, const char *options) {
    setenv("PPD", ppd, 1);
    cups_option_t *opts = nullptr;
    const int count = cupsParseOptions(options, 0, &opts);
    char *attr = make_job_attr(opts, count, "alice", "report", "1");
    std::string out = attr != nullptr ? attr : "";
    std::free(attr);
    cupsFreeOptions(count, opts);
    unsetenv("PPD");
    return out;
  }

  // True once the filter is blocked reading its standard input.
  bool blocked_reading_stdin() const {
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_read) + " 0x0 ", 0) == 0;
  }
};

TEST_F(PdfdrvTest, ModuleModeSendsAttributesBlocksAndEnd) {
  setenv_child("PPD=" QV_DRIVER_PPD);
  const std::string doc = jobtest::document(65536 + 100);
  const Result r = run_file(doc);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, doc) << "the module writes the document to the filter's output";
  EXPECT_EQ(read_file(dir.file("copy")), doc);

  const std::string attr = expected_attributes(QV_DRIVER_PPD, kOptions);
  ASSERT_NE(attr, "");
  std::vector<std::string> expected = {cmd_line(3, jobtest::text_payload(attr)), kStart};
  expected.insert(expected.end(), 16, block_line(4096));
  expected.insert(expected.end(), {block_line(100), kEndOutput, kEnd});
  EXPECT_EQ(commands(transcript), expected);
  const std::vector<std::string> lines = proctest::read_lines(transcript);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ARGV 0 qvpkmodulezdl4r") << "the probe";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ARGV 1 --format=3"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ARGV 2 --output=1"), lines.end());
  EXPECT_EQ(jobtest::last_line(transcript), "END 240");
}

TEST_F(PdfdrvTest, EmptyDocumentWithEmptyOptionsStartsAndEndsTheOutput) {
  const Result r = run_file("", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string attr = expected_attributes(QV_MINIMAL_PPD, "");
  EXPECT_EQ(commands(transcript), (std::vector<std::string>{
                                      cmd_line(3, jobtest::text_payload(attr)), kStart,
                                      kEndOutput, kEnd}));
}

struct DirectCase {
  const char *name;
  size_t size;
  size_t piece; // 0: from a file; otherwise through a pipe in pieces of this size
};

TEST_F(PdfdrvTest, DirectModeCopiesTheDocumentUnchanged) {
  setenv_child("QVREF_PROBE_EXIT=44");
  const DirectCase cases[] = {
      {"empty document", 0, 0},
      {"one full read from a file", 65536, 0},
      {"several MB through a pipe in short pieces", 3 * 1024 * 1024 + 7, 1000},
  };
  for (const DirectCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(transcript);
    const std::string doc = jobtest::document(c.size);
    Result r;
    if (c.piece == 0) {
      r = run_file(doc);
    } else {
      InputPipe in;
      start({"1", "alice", "report", "1", kOptions}, in.read_end.get());
      in.read_end.reset();
      for (size_t at = 0; at < doc.size(); at += c.piece)
        ASSERT_EQ(qv_write_pipe(in.write_end.get(), doc.data() + at,
                                static_cast<int>(std::min(c.piece, doc.size() - at))),
                  0);
      in.write_end.reset();
      r = finish();
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, jobtest::module_warning("not usable")) << "the module answered the probe with 44";
    EXPECT_TRUE(r.out == doc) << "output of " << r.out.size() << " bytes differs";
    EXPECT_EQ(proctest::read_lines(transcript), std::vector<std::string>{"ARGV 0 qvpkmodulezdl4r"})
        << "only the probe ran";
  }
}

struct RefusalCase {
  const char *name;
  std::vector<std::string> args;
  const char *ppd;
  const char *message;
};

TEST_F(PdfdrvTest, RefusedJobsFailBeforeAnythingStarts) {
  const std::string input = dir.file("input");
  std::ofstream(input) << "document";
  const RefusalCase cases[] = {
      {"five arguments", {"1", "alice", "report", "1"}, QV_MINIMAL_PPD, ""},
      {"eight arguments", {"1", "alice", "report", "1", "", input, input}, QV_MINIMAL_PPD, ""},
      {"missing input file", {"1", "alice", "report", "1", "", dir.file("absent")}, QV_MINIMAL_PPD, ""},
      {"PPD without driver keywords", {"1", "alice", "report", "1", "", input}, QV_NODRIVER_PPD,
       "ERROR: can't make parameter.\n"},
      {"PPD file missing", {"1", "alice", "report", "1", "", input}, "/nonexistent.ppd",
       "ERROR: can't make parameter.\n"},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    setenv_child(std::string("PPD=") + c.ppd);
    qv::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    start(c.args, null.get());
    const Result r = finish();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(transcript)) << "not even the probe may run";
  }
}

// The next piece of the document and the cancellation arrive together: the pipe
// signals the filter (O_ASYNC, with SIGTERM as its signal) from inside the test's
// write, after the bytes are in the pipe, so the blocked read returns them and the
// flag is seen at the start of the next pass.
TEST_F(PdfdrvTest, CancellationBetweenPassesEndsWithoutEndOfOutput) {
  InputPipe in;
  start({"1", "alice", "report", "1", kOptions}, in.read_end.get());
  const std::string first = jobtest::document(4096);
  ASSERT_EQ(qv_write_pipe(in.write_end.get(), first.data(), 4096), 0);
  ASSERT_TRUE(jobtest::wait_until([&] {
    const auto cmds = commands(transcript);
    return !cmds.empty() && cmds.back() == block_line(4096);
  }));
  ASSERT_TRUE(jobtest::wait_until([&] { return blocked_reading_stdin(); }));

  const int fd = in.read_end.get();
  ASSERT_EQ(fcntl(fd, F_SETOWN, pid), 0);
  ASSERT_EQ(fcntl(fd, F_SETSIG, SIGTERM), 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC), 0);
  ASSERT_EQ(qv_write_pipe(in.write_end.get(), "more", 4), 0);
  // No further signals from this pipe, to a process id that may be reused.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_ASYNC), 0);
  in.write_end.reset();
  const Result r = finish();

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> cmds = commands(transcript);
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[1], kStart);
  EXPECT_EQ(cmds[2], block_line(4096));
  EXPECT_EQ(cmds[3], kEnd) << "no end of output after a cancellation";
}

TEST_F(PdfdrvTest, CancellationDuringABlockedReadIsAReadError) {
  InputPipe in;
  start({"1", "alice", "report", "1", kOptions}, in.read_end.get());
  ASSERT_TRUE(jobtest::wait_until([&] { return blocked_reading_stdin(); }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const Result r = finish();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR: qvpdfdrv read error," + std::to_string(EINTR) + ".\n");
  const std::vector<std::string> cmds = commands(transcript);
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1], kStart);
  EXPECT_EQ(cmds[2], kEnd) << "no end of output after a cancellation";
}

// No system call failed, so the line carries no error number.
TEST_F(PdfdrvTest, RefusedBlockIsAWriteErrorAndTheOutputIsStillEnded) {
  setenv_child("QVREF_RESULT=7:1");
  const Result r = run_file(jobtest::document(5000));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, jobtest::kNotTaken);
  const std::vector<std::string> cmds = commands(transcript);
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[2], block_line(4096));
  EXPECT_EQ(cmds[3], kEndOutput);
  EXPECT_EQ(cmds[4], kEnd);
}

struct DeathCase {
  const char *exit_after;
  const char *first_message;
};

TEST_F(PdfdrvTest, ModuleThatDiesMidJobFailsTheJobWithoutHangOrZombie) {
  const DeathCase cases[] = {
      {"1", "ERROR: qvpkSetJobAttr\n"},
      {"2", "ERROR: qvpkStartOutput\n"},
      {"3", "ERROR: qvpdfdrv write error,"},
      {"5", "ERROR: qvpdfdrv write error,"},
  };
  for (const DeathCase &c : cases) {
    SCOPED_TRACE(std::string("QVREF_EXIT_AFTER=") + c.exit_after);
    std::filesystem::remove(transcript);
    setenv_child(std::string("QVREF_EXIT_AFTER=") + c.exit_after);
    const Result r = run_file(jobtest::document(3 * 4096 + 10));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind(c.first_message, 0), 0u) << r.err;
    EXPECT_EQ(jobtest::last_line(transcript), "END exit-after");
    EXPECT_TRUE(proctest::no_children_left());
  }
}

} // namespace
