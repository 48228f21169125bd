// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvpklib: the job handle (module mode and direct mode) and the bidi module handle.
// Every module-mode operation is one command exchange; document bytes are gathered in
// the handle's 4096-byte send_buf so the module sees blocks of at most that size.
#include "qvpklib.h"
#include "qvpkserver.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include "free_deleter.h"
#include "module_end.h"
#include "pipe_io.h"
#include "qvpkproc_internal.h"

namespace {

constexpr uint16_t kCmdStartOutput = 1;
constexpr uint16_t kCmdEndOutput = 2;
constexpr uint16_t kCmdJobAttr = 3;
constexpr uint16_t kCmdDocAttr = 4;
constexpr uint16_t kCmdPageAttr = 6;
constexpr uint16_t kCmdData = 7;
constexpr uint16_t kCmdFlush = 8;
constexpr uint16_t kCmdNextPage = 16;
constexpr uint16_t kCmdBidiStart = 18;
constexpr uint16_t kCmdBidiCtrl = 19;
constexpr uint16_t kCmdEnd = 240;

constexpr int kBlock = QVPK_SEND_BUF_SIZE;

using JobRecord = std::unique_ptr<PkJob, qv::FreeDeleter>;

JobRecord new_record() noexcept {
  return JobRecord(static_cast<PkJob *>(std::calloc(1, sizeof(PkJob))));
}

// One command and its response; -1 when the command cannot be written.
int exchange(const PkJob *job, uint16_t code, const void *payload, int len) {
  if (qvprocWriteCommand(job->channel, code, payload, len) != 0)
    return -1;
  return qvprocCheckResponse(job->channel, code, nullptr, nullptr);
}

// Attribute texts travel with their NUL. A text longer than the frame's 16-bit length
// can describe is refused by the packet writer, never cut short.
int send_text(PkJob *job, uint16_t code, const char *text) {
  if (job == nullptr || text == nullptr)
    return -1;
  if (job->mode == 0)
    return parse_option(&job->opt_list, text) < 0 ? -1 : 0;
  const size_t size = std::strlen(text) + 1;
  const int len = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  return exchange(job, code, text, len);
}

struct BlockResult {
  bool command_written;
  int result; // the module's result for 7, or -1
};

// One block of the n bytes at `bytes`: command 7 with the decimal count and its NUL, the
// bytes on the data pipe, the response. When the command or the bytes could not be
// written the module cannot answer in step, so no response is waited for.
BlockResult send_block(const PkJob *job, const unsigned char *bytes, int n) {
  char count[32];
  char *const end = std::to_chars(count, count + sizeof count - 1, n).ptr;
  *end = '\0';
  const int len = static_cast<int>(end - count) + 1;
  if (qvprocWriteCommand(job->channel, kCmdData, count, len) != 0)
    return {false, -1};
  if (qvprocWriteData(job->channel, bytes, n) != 0)
    return {true, -1};
  return {true, qvprocCheckResponse(job->channel, kCmdData, nullptr, nullptr)};
}

int send_data_module(PkJob *job, const unsigned char *data, int len) {
  if (len <= kBlock - 1 - job->send_len) {
    std::memcpy(job->send_buf + job->send_len, data, static_cast<size_t>(len));
    job->send_len += len;
    return 0;
  }
  if (job->send_len > 0) {
    if (send_block(job, job->send_buf, job->send_len).result != 0)
      return -1;
    // The held bytes are with the module now; a later failure must not send them again.
    job->send_len = 0;
  }
  // Whole blocks of the caller's bytes go out from where they lie: a block is a round
  // trip to the module, and a copy through send_buf would only lengthen it.
  while (len >= kBlock) {
    if (send_block(job, data, kBlock).result != 0)
      return -1;
    data += kBlock;
    len -= kBlock;
  }
  std::memcpy(job->send_buf, data, static_cast<size_t>(len));
  job->send_len = len;
  return 0;
}

// The held rest goes out first; a refused rest stays held and the closing command
// is sent all the same.
int send_held_then_command(PkJob *job, uint16_t code, const char *message) {
  if (job->send_len > 0 && send_block(job, job->send_buf, job->send_len).result == 0)
    job->send_len = 0;
  if (qvprocWriteCommand(job->channel, code, nullptr, 0) != 0) {
    ErrorPrint("%s", message);
    return -1;
  }
  return qvprocCheckResponse(job->channel, code, nullptr, nullptr);
}

int int_command(PkBidi *bidi, uint16_t code, int32_t value) {
  if (bidi == nullptr)
    return -1;
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof bytes);
  return exchange(bidi, code, bytes, sizeof bytes);
}

void close_channel(const ModuleChannel &channel) {
  close(channel.cmd_fd);
  close(channel.res_fd);
  close(channel.dat_fd);
}

// The probe decides the mode. `output` goes on the module's command line, `direct_fd`
// takes the document in direct mode; what the probe found goes to `found` when given.
// A probe that could not be run or waited for says nothing about the module: writing
// the document unchanged then would print raw data on a printer whose module may work,
// so no handle is made.
PkJob *make_job(int format, int output, int direct_fd, const qv::ChildStdio &probe,
                const qv::ChildStdio &module, qvpk::Probe *found) noexcept {
  JobRecord job = new_record();
  if (!job)
    return nullptr;
  const qvpk::Probe answer = qvpk::probe_print_module(probe);
  if (found != nullptr)
    *found = answer;
  if (answer.answer < 0)
    return nullptr;
  if (answer.answer == 0) {
    job->mode = 0;
    job->output_fd = direct_fd;
    return job.release();
  }
  job->mode = 1;
  if (qvpk::create_print_module(&job->module_pid, &job->channel, format, output, module) < 0)
    return nullptr;
  return job.release();
}

// Waits for the module. A termination request that cuts the wait short (the spooler
// cancelling the job) leaves the module the grace every module gets; one that has not
// ended by then is killed: it was told to end and must not outlive the filter.
void reap_module(pid_t pid) {
  if (waitpid(pid, nullptr, 0) >= 0 || errno != EINTR)
    return;
  qv::end_module(pid, nullptr, qv::Reap::kYes);
}

} // namespace

// The write ends go before the wait: a module still reading the rest of a block or its
// next command sees end of file instead of holding the wait for ever. The response pipe
// stays open until the module has been reaped: an answer it was still giving when the
// job was cancelled lands in the pipe, so the module goes on to read 240 and ends the
// printer's job, instead of meeting a closed pipe (EPIPE, or death by SIGPIPE).
void qvpk::close_reap_and_free(PkJob *job) noexcept {
  if (job == nullptr)
    return;
  if (job->mode != 0) {
    close(job->channel.cmd_fd);
    close(job->channel.dat_fd);
    reap_module(job->module_pid);
    close(job->channel.res_fd);
  }
  option_list_free(job->opt_list);
  std::free(job);
}

PkJob *qvpk::new_job(int format, int output_fd, Probe *probe) noexcept {
  return make_job(format, output_fd, output_fd, {}, {}, probe);
}

PkJob *qvpk::new_job_to(int format, const qv::ChildStdio &stdio, Probe *probe) noexcept {
  return make_job(format, STDOUT_FILENO, stdio.out, {stdio.in, stdio.err, stdio.err}, stdio, probe);
}

extern "C" {

PkJob *qvpkNew(int format, int output_fd) { return qvpk::new_job(format, output_fd, nullptr); }

int qvpkSetJobAttr(PkJob *job, const char *attr) { return send_text(job, kCmdJobAttr, attr); }
int qvpkSetDocAttr(PkJob *job, const char *attr) { return send_text(job, kCmdDocAttr, attr); }
int qvpkSetPageAttr(PkJob *job, const char *attr) { return send_text(job, kCmdPageAttr, attr); }

int qvpkStartOutput(PkJob *job) {
  if (job == nullptr)
    return -1;
  return job->mode == 0 ? 0 : exchange(job, kCmdStartOutput, nullptr, 0);
}

int qvpkSendData(PkJob *job, const void *data, int len) {
  if (job == nullptr || len < 0 || (data == nullptr && len > 0))
    return -1;
  if (len == 0)
    return 0;
  // Standard output keeps the inherited SIGPIPE disposition: past the filter, the
  // spooler's backend reports a printer that has gone away.
  if (job->mode == 0)
    return qv_write_all(job->output_fd, data, len);
  // A block the module refused, or answered out of step, fails with no system error.
  errno = 0;
  // Each block is three system calls and a round trip to the module; holding SIGPIPE
  // once for the whole call keeps the signal mask out of every block.
  qv::SigpipeHold hold;
  return send_data_module(job, static_cast<const unsigned char *>(data), len);
}

int qvpkFlushSendData(PkJob *job) {
  if (job == nullptr)
    return -1;
  return job->mode == 0 ? 0 : send_held_then_command(job, kCmdFlush, "qvpklib -->qvpkFlushSendData\n");
}

int qvpkEndOutput(PkJob *job) {
  if (job == nullptr)
    return -1;
  return job->mode == 0 ? 0 : send_held_then_command(job, kCmdEndOutput, "qvpklib -->qvpkEndOutput\n");
}

int qvpkNextPage(PkJob *job) {
  if (job == nullptr)
    return -1;
  if (job->mode == 0) {
    ++job->page_count;
    return 0;
  }
  if (job->send_len > 0) {
    const BlockResult block = send_block(job, job->send_buf, job->send_len);
    if (block.command_written && block.result != 0)
      return -1;
    if (block.command_written)
      job->send_len = 0;
  }
  if (qvprocWriteCommand(job->channel, kCmdNextPage, nullptr, 0) != 0) {
    ErrorPrint("%s", "qvpklib -->qvpkNextPage\n");
    return -1;
  }
  return qvprocCheckResponse(job->channel, kCmdNextPage, nullptr, nullptr);
}

int qvpkDestroy(PkJob *job) {
  if (job == nullptr)
    return -1;
  if (job->mode != 0 && qvprocWriteCommand(job->channel, kCmdEnd, nullptr, 0) != 0)
    return -1;
  qvpk::close_reap_and_free(job);
  return 0;
}

PkBidi *qvpkbidiNew(int format, int output_fd, const char *opt_list) {
  if (opt_list == nullptr)
    return nullptr;
  JobRecord bidi = new_record();
  if (!bidi)
    return nullptr;
  bidi->mode = 1;
  if (qvprocCreateProcess_BIDI(&bidi->module_pid, &bidi->channel, format, output_fd,
                               opt_list) < 0)
    return nullptr;
  return bidi.release();
}

int qvpkBidiStart(PkBidi *bidi, int32_t value) { return int_command(bidi, kCmdBidiStart, value); }
int qvpkBidiCmdCtrl(PkBidi *bidi, int32_t value) { return int_command(bidi, kCmdBidiCtrl, value); }

int qvpkBidiDestroy(PkBidi *bidi) {
  if (bidi == nullptr)
    return 0;
  const unsigned char zeros[4] = {};
  if (qvprocWriteCommand(bidi->channel, kCmdEnd, zeros, sizeof zeros) != 0) {
    // Not waited for: the module did not take the end command. The handle goes anyway.
    close_channel(bidi->channel);
    std::free(bidi);
    return -1;
  }
  qvpk::close_reap_and_free(bidi);
  return 0;
}

} // extern "C"
