// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The job and bidi handles against the reference modules: what crosses the pipes (the
// module's transcript), the gathering of document bytes into blocks, results and
// failures, and direct mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "job_test_util.h"
#include "qvpklib.h"
#include "qvpkserver.h"

namespace {

using jobtest::block_line;
using jobtest::cmd_line;
using jobtest::commands;
using jobtest::EnvVar;
using jobtest::TempDir;

// Runs job and bidi handles against a reference module in a child process and compares the
// transcript it records with the command lines expected. The environment variables that steer the
// module are set before the handle is created. Document bytes are held in the handle until a block
// is due, the closing commands send the rest, and Destroy sends 240 and waits for the module. When
// that last command cannot be written, a job handle is left for close_reap_and_free, while a bidi
// handle is already released. In direct mode no module takes part and the document goes straight
// to the output descriptor.
const std::string kEndOutput = cmd_line(2, "");
const std::string kEnd = cmd_line(240, "");

// The order of the members matters: the paths and the output file are built from dir, and
// destruction in reverse closes the file before dir goes.
class JobTest : public ::testing::Test {
protected:
  TempDir dir;
  std::string transcript = dir.file("transcript");
  std::string copy = dir.file("copy");
  EnvVar transcript_env{"QVREF_TRANSCRIPT", transcript};
  EnvVar copy_env{"QVREF_OUTPUT_COPY", copy};
  // Inherited by the module, which writes the document bytes to it.
  qv::UniqueFd out{open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};

  // A fatal assertion cannot be used in a function that returns a value, so a null job is reported
  // here and returned, and the caller has to assert on it. Mode 1 is the mode with a module.
  PkJob *new_module_job() {
    PkJob *job = qvpkNew(/*format*/ 3, out.get());
    EXPECT_NE(job, nullptr);
    if (job != nullptr) {
      EXPECT_EQ(job->mode, 1);
    }
    return job;
  }
};

// One row of the gathering rule: when held and new bytes together reach 4096, the held ones go out
// as a block of their own, then each whole 4096 of the new ones, and the remainder is held. For
// 100 and then 10000 the blocks are 100, 4096 and 4096, with 10000-8192 = 1808 left. Held bytes
// are not topped up to a full block: 4095 and then 1 sends 4095 and keeps 1.
struct BlockCase {
  const char *name;
  std::vector<int> sends;
  std::vector<size_t> blocks; // sent by the qvpkSendData calls
  int held;                   // send_len afterwards
};

const BlockCase kBlockCases[] = {
    {"below a block nothing is sent; one more byte sends the held 4095", {4095, 1}, {4095}, 1},
    {"held bytes go first, then whole blocks of the new ones", {100, 10000}, {100, 4096, 4096}, 1808},
    {"two whole blocks with nothing held leave nothing held", {8192}, {4096, 4096}, 0},
    {"exactly one block is sent at once", {4096}, {4096}, 0},
    {"small pieces gather until the next would overflow", {1000, 1000, 1000, 1000, 1000}, {4000}, 1000},
    {"an empty send changes nothing", {0}, {}, 0},
};

TEST_F(JobTest, SendDataGathersBytesIntoBlocksOfAtMost4096) {
  for (const BlockCase &c : kBlockCases) {
    SCOPED_TRACE(c.name);
    // Both files are reused by every row, so the traces of the row before are removed first.
    std::filesystem::remove(transcript);
    std::filesystem::remove(copy);
    PkJob *job = new_module_job();
    ASSERT_NE(job, nullptr);
    std::string sent;
    unsigned seed = 1;
    for (const int n : c.sends) {
      const std::string piece = jobtest::document(static_cast<size_t>(n), seed++);
      ASSERT_EQ(qvpkSendData(job, piece.data(), n), 0);
      sent += piece;
    }
    EXPECT_EQ(job->send_len, c.held);
    std::vector<std::string> expected;
    for (const size_t n : c.blocks)
      expected.push_back(block_line(n));
    // Read without waiting, which relies on the module recording a block before it answers for it.
    EXPECT_EQ(commands(transcript), expected);

    // The end of output sends the held rest as a last block, then 2.
    EXPECT_EQ(qvpkEndOutput(job), 0);
    EXPECT_EQ(job->send_len, 0);
    EXPECT_EQ(qvpkDestroy(job), 0);
    if (c.held > 0)
      expected.push_back(block_line(static_cast<size_t>(c.held)));
    expected.push_back(kEndOutput);
    expected.push_back(kEnd);
    EXPECT_EQ(commands(transcript), expected);
    EXPECT_EQ(jobtest::read_file(copy), sent);
  }
}

TEST_F(JobTest, EveryOperationSendsItsCommandAndDestroyReapsTheModule) {
  PkJob *job = new_module_job();
  ASSERT_NE(job, nullptr);
  // Taken now because the handle must not be read after Destroy.
  const pid_t pid = job->module_pid;
  EXPECT_EQ(qvpkSetJobAttr(job, "PageSize=A4;"), 0);
  EXPECT_EQ(qvpkSetJobAttr(job, ""), 0);
  EXPECT_EQ(qvpkSetDocAttr(job, "d=1;"), 0);
  EXPECT_EQ(qvpkSetPageAttr(job, "p=2;"), 0);
  EXPECT_EQ(qvpkStartOutput(job), 0);
  EXPECT_EQ(qvpkSendData(job, "0123456789", 10), 0);
  EXPECT_EQ(qvpkFlushSendData(job), 0);
  EXPECT_EQ(qvpkSendData(job, "abcde", 5), 0);
  EXPECT_EQ(qvpkNextPage(job), 0);
  // The page break sent the 5 held bytes as a block ahead of its own command, as the flush did
  // with the 10 before. With nothing held, the second flush and page break send only 8 and 16.
  EXPECT_EQ(job->send_len, 0);
  EXPECT_EQ(qvpkFlushSendData(job), 0);
  EXPECT_EQ(qvpkNextPage(job), 0);
  EXPECT_EQ(qvpkEndOutput(job), 0);
  EXPECT_EQ(qvpkDestroy(job), 0);

  const std::vector<std::string> expected = {
      cmd_line(3, jobtest::text_payload("PageSize=A4;")),
      cmd_line(3, std::string(1, '\0')), // an empty text is one NUL
      cmd_line(4, jobtest::text_payload("d=1;")),
      cmd_line(6, jobtest::text_payload("p=2;")),
      cmd_line(1, ""),
      block_line(10),
      cmd_line(8, ""),
      block_line(5),
      cmd_line(16, ""),
      cmd_line(8, ""),
      cmd_line(16, ""),
      kEndOutput,
      kEnd,
  };
  EXPECT_EQ(commands(transcript), expected);
  EXPECT_EQ(jobtest::last_line(transcript), "END 240");
  // waitpid fails when no such child exists; an unreaped module would give its pid, a running one
  // 0.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the module must have been reaped";
}

TEST_F(JobTest, AttributeTooLongForTheFrameIsRefusedWhole) {
  PkJob *job = new_module_job();
  ASSERT_NE(job, nullptr);
  const std::string too_long(65535, 'a'); // with its NUL one byte over the 16-bit length
  const std::string longest(65534, 'b');
  EXPECT_EQ(qvpkSetJobAttr(job, too_long.c_str()), -1);
  // 65534 characters and the NUL make 65535, the largest length the frame can carry. Its arrival
  // also shows that the refused text left no stray bytes in the pipe.
  EXPECT_EQ(qvpkSetJobAttr(job, longest.c_str()), 0);
  EXPECT_EQ(qvpkDestroy(job), 0);
  EXPECT_EQ(commands(transcript),
            (std::vector<std::string>{cmd_line(3, jobtest::text_payload(longest)), kEnd}));
}

TEST_F(JobTest, RefusedBlockFailsSendDataButNotTheClosingCommands) {
  // The module answers block command 7 with 1 and flush command 8 with 3; any other answer stays
  // 0.
  EnvVar result("QVREF_RESULT", "7:1,8:3");
  PkJob *job = new_module_job();
  ASSERT_NE(job, nullptr);
  const std::string held = jobtest::document(100);
  ASSERT_EQ(qvpkSendData(job, held.data(), 100), 0);
  const std::string more = jobtest::document(5000, 2);
  // 100+5000 passes 4096, so the held block has to go first. It is refused, and none of the 5000
  // new bytes are taken.
  EXPECT_EQ(qvpkSendData(job, more.data(), 5000), -1);
  EXPECT_EQ(job->send_len, 100) << "the refused bytes stay held";
  EXPECT_EQ(std::memcmp(job->send_buf, held.data(), 100), 0);

  EXPECT_EQ(qvpkNextPage(job), -1) << "a refused block stops the page break";
  EXPECT_EQ(qvpkFlushSendData(job), 3) << "the result of 8 is returned";
  EXPECT_EQ(qvpkEndOutput(job), 0) << "the result of 2 is returned";
  EXPECT_EQ(job->send_len, 100);
  EXPECT_EQ(qvpkDestroy(job), 0);
  // Each of the four calls offers the same 100 bytes again, hence four blocks. The page break
  // stops there and sends no 16, while the flush and the end of output still send 8 and 2. Destroy
  // does not try the block again.
  EXPECT_EQ(commands(transcript),
            (std::vector<std::string>{block_line(100), block_line(100), block_line(100),
                                      cmd_line(8, ""), block_line(100), kEndOutput, kEnd}));
}

struct ResultCase {
  const char *knob;
  const char *value;
  int expected;
};

// The value -3 must come back as -3 and not as 65533, which a 16-bit answer widened without its
// sign would give. Even after a result of -1 the handle can still be ended normally.
TEST_F(JobTest, ModuleResultsArePassedOnSignExtended) {
  const ResultCase cases[] = {
      {"QVREF_RESULT", "1:5", 5},
      {"QVREF_RESULT", "1:-3", -3},
      {"QVREF_RESULT", "1:32767", 32767},
      {"QVREF_WRONG_ECHO", "1", -1},
  };
  for (const ResultCase &c : cases) {
    SCOPED_TRACE(std::string(c.knob) + "=" + c.value);
    EnvVar knob(c.knob, c.value);
    PkJob *job = new_module_job();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(qvpkStartOutput(job), c.expected);
    EXPECT_EQ(qvpkDestroy(job), 0);
  }
}

// A block that the module took must not go out a second time when a later block of
// the same call fails: nothing is left held.
TEST_F(JobTest, FailureAfterTheHeldBlockWentOutLeavesNothingHeld) {
  // The module leaves at its second command. The first is the block of 100 held bytes, the second
  // the first 4096 of the new ones, which gets no good answer.
  EnvVar exit_after("QVREF_EXIT_AFTER", "2");
  PkJob *job = new_module_job();
  ASSERT_NE(job, nullptr);
  const std::string held = jobtest::document(100);
  ASSERT_EQ(qvpkSendData(job, held.data(), 100), 0);
  const std::string more = jobtest::document(10000, 2);
  EXPECT_EQ(qvpkSendData(job, more.data(), 10000), -1);
  EXPECT_EQ(job->send_len, 0);
  // Once the module has ended, no reader is left on the command pipe and the write of 240 is sure
  // to fail; without the wait it could still succeed.
  ASSERT_TRUE(jobtest::wait_exited_unreaped(job->module_pid));

  EXPECT_EQ(qvpkDestroy(job), -1) << "the end command cannot reach a module that is gone";
  // The failed Destroy left the job allocated and the child unreaped, so both are released here.
  qvpk::close_reap_and_free(job);
  EXPECT_TRUE(proctest::no_children_left());
}

// A job cancelled in the middle of an exchange: the module is still answering when the
// end command comes. The answer must land in the response pipe, which stays open until
// the module has ended, so that a module with SIGPIPE's default disposition (one that
// sets none) lives on to read 240 and end its printer job. The write ends are closed
// before the wait, and nothing of the handle is left open when Destroy returns.
TEST_F(JobTest, AnswerGivenAfterTheEndCommandLandsAndTheModuleReads240) {
  const std::string go = dir.file("go");
  EnvVar sigpipe("QVREF_SIGPIPE_DEFAULT", "1");
  EnvVar stall("QVREF_STALL_AFTER", "1");
  EnvVar stall_file("QVREF_STALL_FILE", go);
  for (const bool bidi : {false, true}) {
    SCOPED_TRACE(bidi ? "bidi handle" : "job handle");
    std::filesystem::remove(transcript);
    // A file left from the first pass would let the module answer at once in the second.
    std::filesystem::remove(go);
    // Counted before the handle opens its pipes, so that the comparison at the end covers all of
    // them.
    const int fds_before = proctest::count_open_fds();
    PkJob *job = bidi ? qvpkbidiNew(/*format*/ 3, out.get(), "") : new_module_job();
    ASSERT_NE(job, nullptr);
    // Copied because the handle is gone after Destroy, while the thread below still tests these
    // descriptor numbers.
    const ModuleChannel channel = job->channel;
    const pid_t pid = job->module_pid;
    // Command 1 goes out and its answer is not waited for, as a cancellation leaves it.
    ASSERT_EQ(qvprocWriteCommand(channel, 1, nullptr, 0), 0);
    // The module must have recorded command 1 before Destroy begins, or the end command could be
    // sent before the stall is reached.
    ASSERT_TRUE(jobtest::wait_until([&] { return commands(transcript).size() == 1; }));
    // The module answers only once the handle has given up its write ends and waits.
    std::thread release([&] {
      // F_GETFD fails on a closed descriptor, which shows when both write ends are gone. The wait
      // is bounded, so the file is written even if they stay open and Destroy is not blocked
      // forever.
      jobtest::wait_until([&] {
        return fcntl(channel.cmd_fd, F_GETFD) < 0 && fcntl(channel.dat_fd, F_GETFD) < 0;
      });
      std::ofstream(go).close();
    });
    // Destroy blocks until the module has ended, and the module waits for the file, so the file
    // has to come from the other thread.
    EXPECT_EQ(bidi ? qvpkBidiDestroy(job) : qvpkDestroy(job), 0);
    release.join();
    EXPECT_EQ(commands(transcript),
              (std::vector<std::string>{cmd_line(1, ""), bidi ? cmd_line(240, std::string(4, '\0')) : kEnd}));
    const std::vector<std::string> lines = proctest::read_lines(transcript);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "LATE 1"), lines.end()) << "240 came before the answer";
    EXPECT_EQ(jobtest::last_line(transcript), "END 240") << "the module was killed by its answer";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the module must have been reaped";
    EXPECT_EQ(proctest::count_open_fds(), fds_before);
  }
}

struct ClosingCase {
  const char *name;
  int (*op)(PkJob *);
  const char *message;
};

TEST_F(JobTest, ClosingCommandThatCannotBeWrittenIsReported) {
  const ClosingCase cases[] = {
      {"flush", qvpkFlushSendData, "ERROR: qvpklib -->qvpkFlushSendData\n\n"},
      {"end of output", qvpkEndOutput, "ERROR: qvpklib -->qvpkEndOutput\n\n"},
      {"next page", qvpkNextPage, "ERROR: qvpklib -->qvpkNextPage\n\n"},
  };
  // The module leaves at its first command, so qvpkStartOutput below gets -1 in place of an
  // answer.
  EnvVar exit_after("QVREF_EXIT_AFTER", "1");
  for (const ClosingCase &c : cases) {
    SCOPED_TRACE(c.name);
    PkJob *job = new_module_job();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(qvpkStartOutput(job), -1);
    ASSERT_TRUE(jobtest::wait_exited_unreaped(job->module_pid));
    // Four bytes are only held and touch no pipe, so this succeeds although the module is gone;
    // the closing command is the first to meet the broken pipe.
    ASSERT_EQ(qvpkSendData(job, "held", 4), 0);
    // Capturing starts here so that only the message of the operation under test is compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.op(job), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(qvpkDestroy(job), -1);
    qvpk::close_reap_and_free(job);
    EXPECT_TRUE(proctest::no_children_left());
  }
}

TEST_F(JobTest, DirectModeWritesTheDocumentAndAnswersTheRestItself) {
  // A probe exit status of 44 makes qvpkNew choose mode 0. new_module_job is not used because it
  // expects mode 1.
  EnvVar probe("QVREF_PROBE_EXIT", "44");
  PkJob *job = qvpkNew(/*format*/ 3, out.get());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->mode, 0);
  EXPECT_EQ(job->output_fd, out.get());
  EXPECT_EQ(qvpkSetJobAttr(job, ""), 0);
  EXPECT_EQ(qvpkSetJobAttr(job, "PageSize=A3;"), 0);
  // A null text is refused, while the empty one above is accepted.
  EXPECT_EQ(qvpkSetDocAttr(job, nullptr), -1);
  EXPECT_EQ(qvpkStartOutput(job), 0);
  const std::string doc = jobtest::document(100000);
  EXPECT_EQ(qvpkSendData(job, doc.data(), 50000), 0);
  EXPECT_EQ(qvpkSendData(job, doc.data(), 0), 0);
  EXPECT_EQ(qvpkSendData(job, doc.data() + 50000, 50000), 0);
  EXPECT_EQ(job->send_len, 0) << "direct mode does not gather";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(qvpkNextPage(job), 0);
  EXPECT_EQ(job->page_count, 3);
  EXPECT_EQ(qvpkFlushSendData(job), 0);
  EXPECT_EQ(qvpkEndOutput(job), 0);
  EXPECT_EQ(qvpkDestroy(job), 0);

  EXPECT_EQ(jobtest::read_file(dir.file("out")), doc);
  EXPECT_EQ(proctest::read_lines(transcript),
            std::vector<std::string>{"ARGV 0 qvpkmodulezdl4r"}) << "only the probe ran";
}

// Direct-mode output is the printer's way, not a module's pipe: a reader that has gone
// away meets the inherited SIGPIPE disposition, as any filter's output would.
TEST_F(JobTest, DirectModeOutputWithoutReaderKeepsTheInheritedSigpipe) {
  EnvVar probe("QVREF_PROBE_EXIT", "44");
  proctest::Pipe pipe;
  PkJob *job = qvpkNew(/*format*/ 3, pipe.write_end.get());
  ASSERT_NE(job, nullptr);
  // Must come before the fork: a child that inherited the read end would itself count as a reader,
  // and its write would succeed.
  pipe.read_end.reset();

  // The signal ends the process that writes, so the write is made in a child. If the child
  // survives, _exit leaves without running the test program's cleanup, and the status check fails.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    qvpkSendData(job, "x", 1);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);

  // With the signal ignored, the same write returns and reports EPIPE. The former disposition is
  // put back for the tests that follow.
  const auto old = signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_EQ(qvpkSendData(job, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  signal(SIGPIPE, old);
  EXPECT_EQ(qvpkDestroy(job), 0);
}

TEST_F(JobTest, BidiCommandsCarryTheIntegerInHostOrder) {
  PkBidi *bidi = qvpkbidiNew(/*format*/ 3, out.get(), "A=1");
  ASSERT_NE(bidi, nullptr);
  const pid_t pid = bidi->module_pid;
  EXPECT_EQ(qvpkBidiStart(bidi, 1), 0);
  EXPECT_EQ(qvpkBidiCmdCtrl(bidi, -1), 0);
  EXPECT_EQ(qvpkBidiDestroy(bidi), 0);

  const std::vector<std::string> lines = proctest::read_lines(transcript);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ARGV 6 --opt_list=A=1"), lines.end());
  // The payloads contain zero bytes, so each string is given its length of 4; without it the first
  // one would end after a single byte.
  EXPECT_EQ(commands(transcript),
            (std::vector<std::string>{
                cmd_line(18, std::string("\x01\x00\x00\x00", 4)), // 1, little-endian
                cmd_line(19, std::string("\xFF\xFF\xFF\xFF", 4)), // -1
                cmd_line(240, std::string(4, '\0')),               // the end, four zero bytes
            }));
  EXPECT_EQ(jobtest::last_line(transcript), "END 240");
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the module must have been reaped";
}

TEST_F(JobTest, BidiResultsArePassedOn) {
  EnvVar result("QVREF_RESULT", "18:7,19:-2");
  PkBidi *bidi = qvpkbidiNew(/*format*/ 3, out.get(), "");
  ASSERT_NE(bidi, nullptr);
  EXPECT_EQ(qvpkBidiStart(bidi, 0), 7);
  EXPECT_EQ(qvpkBidiCmdCtrl(bidi, 0), -2);
  EXPECT_EQ(qvpkBidiDestroy(bidi), 0);
  EXPECT_EQ(qvpkBidiDestroy(nullptr), 0);
}

TEST_F(JobTest, BidiDestroyWithBrokenCommandPipeFailsAndReleasesTheHandle) {
  EnvVar exit_after("QVREF_EXIT_AFTER", "1");
  PkBidi *bidi = qvpkbidiNew(/*format*/ 3, out.get(), "A=1");
  ASSERT_NE(bidi, nullptr);
  const pid_t pid = bidi->module_pid;
  EXPECT_EQ(qvpkBidiStart(bidi, 1), -1);
  ASSERT_TRUE(jobtest::wait_exited_unreaped(pid));
  EXPECT_EQ(qvpkBidiDestroy(bidi), -1); // the sanitizer build shows the handle is freed
  // Since the handle did not wait, the child is reaped here; left alone it would be found by a
  // later check for remaining children.
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid) << "not waited for by the handle";
}

} // namespace
