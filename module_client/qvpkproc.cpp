// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvpkproc: starts the print and bidi modules with their three pipes and probes whether
// the print module can run (first half); carries the command/response exchange (second).
//
// Response packet, as the module writes it (little-endian 16-bit fields):
//   0  echoed command code (signed)
//   2  result (signed; 0 is success)
//   4  payload length L (signed; a payload follows only when L > 0, so at most 32767)
//   6  L payload bytes
#include "qvpkproc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "buftool.h"
#include "child_stdio.h"
#include "error_line.h"
#include "exec_report.h"
#include "module_end.h"
#include "pipe_io.h"
#include "qv_config.h"
#include "qvpkproc_internal.h"
#include "unique_fd.h"
#include "free_deleter.h"

namespace {

// ---- Module processes ----

constexpr char kPrintModuleName[] = "qvpkmodulezdl4r";
constexpr char kPrintModulePath[] = QV_MODULE_DIR "/qvpkmodulezdl4r";
constexpr char kBidiModulePath[] = QV_MODULE_DIR "/qvpkbidir";
constexpr int kLaunchExitStatus = 255;
constexpr int kProbeCannotRunStatus = 44;

struct Pipe {
  qv::UniqueFd read_end;
  qv::UniqueFd write_end;
};

// The module's own ends are opened up in its child alone.
bool make_pipe(Pipe &p, const char *failure_text) {
  if (qv::open_pipe(p.read_end, p.write_end))
    return true;
  DebugPrint(failure_text);
  return false;
}

// The child's side of a launch: nothing here allocates, the argument vector was built
// before the fork. The module's own pipe ends are the only ones it inherits.
[[noreturn]] void exec_module(char *const argv[], const ModuleChannel &module_ends,
                              const qv::ChildStdio &stdio) {
  qv::apply_child_stdio(stdio);
  for (const int fd : {module_ends.cmd_fd, module_ends.res_fd, module_ends.dat_fd})
    qv::keep_across_exec(fd);
  execv(argv[0], argv);
  DebugPrint("exec Error \n");
  _exit(kLaunchExitStatus);
}

int launch(const char *path, int *pid, ModuleChannel *channel, int format, int output,
           const char *opt_list, const qv::ChildStdio &stdio) {
  Pipe cmd, res, dat;
  if (!make_pipe(cmd, "Pipe Create Error1 \n") || !make_pipe(res, "Pipe Create Error2 \n") ||
      !make_pipe(dat, "Pipe Create Error3 \n"))
    return -1;
  std::vector<std::string> args{
      path,
      "--format=" + std::to_string(format),
      "--output=" + std::to_string(output),
      "--cmd_fd=" + std::to_string(cmd.read_end.get()),
      "--res_fd=" + std::to_string(res.write_end.get()),
      "--dat_fd=" + std::to_string(dat.read_end.get()),
  };
  if (opt_list != nullptr)
    args.push_back(std::string("--opt_list=") + opt_list);
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  const ModuleChannel filter_ends{cmd.write_end.get(), res.read_end.get(), dat.write_end.get()};
  const ModuleChannel module_ends{cmd.read_end.get(), res.write_end.get(), dat.read_end.get()};
  const pid_t child = fork();
  if (child < 0) {
    DebugPrint("Fork Error: \n");
    return -1;
  }
  if (child == 0)
    exec_module(argv.data(), module_ends, stdio);
  cmd.write_end.release();
  res.read_end.release();
  dat.write_end.release();
  *pid = child;
  *channel = filter_ends;
  return 0; // the module's ends close with their owners here
}

int launch_noexcept(const char *path, int *pid, ModuleChannel *channel, int format, int output,
                    const char *opt_list, const qv::ChildStdio &stdio = {}) noexcept {
  try {
    return launch(path, pid, channel, format, output, opt_list, stdio);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

// The probe's wait. When a signal cuts it short (the spooler cancelling the job), the
// answer is unknown: the probe child gets the grace every module gets and is reaped, so
// that no zombie is left, and the answer is -1, which keeps the job handle from starting
// anything.
qvpk::Probe probe_answer(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) == child)
    return {WIFEXITED(status) && WEXITSTATUS(status) == kProbeCannotRunStatus ? 0 : 1, 0};
  const int error = errno;
  if (error == EINTR)
    qv::end_module(child, nullptr, qv::Reap::kYes);
  return {-1, error};
}

// The probe child tells why its exec failed through the exec report, so that an
// administrator learns whether the module is missing or cannot be executed. Without the
// report the probe runs as before, with the reason unknown.
[[noreturn]] void exec_probe(const qv::ChildStdio &stdio, const qv::ExecReport &report) {
  qv::apply_child_stdio(stdio);
  char *const argv[] = {const_cast<char *>(kPrintModuleName), nullptr};
  execv(kPrintModulePath, argv);
  report.send(errno);
  _exit(kProbeCannotRunStatus);
}

// ---- Command exchange ----

using qvpk::kResponseHeaderSize;
constexpr size_t kDiscardBlock = 4096;

thread_local qvpk::AnswerWatch t_answer_watch{nullptr, nullptr};

using qv::FreeDeleter;

// Reads exactly len bytes. End of file or any failed read (an interrupted one too,
// so a SIGTERM can free a filter stuck on a silent module) gives -1.
int ReadPipe(int fd, void *buf, int len) {
  auto *p = static_cast<unsigned char *>(buf);
  auto left = static_cast<size_t>(len > 0 ? len : 0);
  while (left > 0) {
    const ssize_t n = read(fd, p, left);
    if (n <= 0)
      return -1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int signed16(uint16_t value) { return static_cast<int16_t>(value); }

// Reads a payload nobody will look at, so the next response starts where it should.
int skip_payload(int fd, int len) {
  unsigned char sink[kDiscardBlock];
  while (len > 0) {
    const int chunk = len < static_cast<int>(sizeof sink) ? len : static_cast<int>(sizeof sink);
    if (ReadPipe(fd, sink, chunk) != 0)
      return -1;
    len -= chunk;
  }
  return 0;
}

// The announced payload (len > 0): into a fresh block when the caller has a place for
// it and the block can be had (the place then gets NULL otherwise), else read and
// dropped. -1 when the pipe ends or fails first; no block is handed over then.
int take_payload(int fd, int len, unsigned char **place) {
  std::unique_ptr<unsigned char, FreeDeleter> block;
  if (place != nullptr) {
    block.reset(static_cast<unsigned char *>(std::malloc(static_cast<size_t>(len))));
    *place = nullptr;
  }
  if (!block)
    return skip_payload(fd, len);
  if (ReadPipe(fd, block.get(), len) != 0)
    return -1;
  *place = block.release();
  return 0;
}

} // namespace

std::optional<qvpk::ResponseHeader>
qvpk::decode_response_header(std::span<const unsigned char, kResponseHeaderSize> raw) noexcept {
  std::unique_ptr<Buftool, decltype(&buftool_destroy)> buf(
      buftool_new(kResponseHeaderSize, /*byte_order*/ 0), &buftool_destroy);
  if (!buf)
    return std::nullopt;
  buftool_write(buf.get(), raw.data(), kResponseHeaderSize);
  buftool_set_pos(buf.get(), 0);
  uint16_t echo = 0, result = 0, length = 0;
  buftool_read_short(buf.get(), &echo);
  buftool_read_short(buf.get(), &result);
  buftool_read_short(buf.get(), &length);
  return ResponseHeader{signed16(echo), signed16(result), signed16(length)};
}

qvpk::Probe qvpk::probe_print_module(const qv::ChildStdio &stdio) noexcept {
  qv::ExecReport report;
  report.open();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    DebugPrint("Fork Error: \n");
    return {-1, error};
  }
  if (child == 0)
    exec_probe(stdio, report);
  Probe probe = probe_answer(child);
  if (probe.answer == 0)
    probe.error = report.receive();
  return probe;
}

const char *qvpk::probe_fault(const Probe &probe) noexcept {
  if (probe.error == 0)
    return "not usable"; // it started, and answered that it cannot run
  return qv::exec_fault(probe.error, kPrintModulePath);
}

const char *qvpk::print_module_path() noexcept { return kPrintModulePath; }

void qvpk::watch_answers(AnswerWatch watch) noexcept { t_answer_watch = watch; }

int qvpk::create_print_module(int *pid, ModuleChannel *channel, int format, int output,
                              const qv::ChildStdio &stdio) noexcept {
  return launch_noexcept(kPrintModulePath, pid, channel, format, output, /*opt_list*/ nullptr, stdio);
}

extern "C" {

int qvprocCreateProcess(int *pid, ModuleChannel *channel, int format, int output) {
  return qvpk::create_print_module(pid, channel, format, output, {});
}

int qvprocCreateProcess_BIDI(int *pid, ModuleChannel *channel, int format, int output,
                             const char *opt_list) {
  if (opt_list == nullptr)
    return -1;
  return launch_noexcept(kBidiModulePath, pid, channel, format, output, opt_list);
}

int qvprocCanExecModule(void) { return qvpk::probe_print_module({}).answer; }

int qvprocTermProcess(int pid) {
  if (pid <= 0)
    return -1;
  return kill(pid, SIGTERM) == 0 ? 0 : -1;
}

int qvprocWriteCommand(ModuleChannel channel, uint16_t code, const void *payload, int len) {
  if (qv_write_packet(channel.cmd_fd, code, payload, len) < 0) {
    DebugPrint("qvprocWriteCommand\n");
    return -1;
  }
  return 0;
}

int qvprocWriteData(ModuleChannel channel, const void *data, int len) {
  if (qv_write_pipe(channel.dat_fd, data, len) < 0) {
    DebugPrint("qvprocWriteData: Error\n");
    return -1;
  }
  return 0;
}

int qvprocCheckResponse(ModuleChannel channel, int expected, int *payload_len,
                        unsigned char **payload) {
  unsigned char raw[kResponseHeaderSize];
  if (ReadPipe(channel.res_fd, raw, kResponseHeaderSize) != 0)
    return -1;
  if (t_answer_watch.answered != nullptr)
    t_answer_watch.answered(t_answer_watch.data);
  const std::optional<qvpk::ResponseHeader> header = qvpk::decode_response_header(raw);
  // After a wrong echo the rest of that response stays in the pipe: it cannot be told
  // from a response that lost its header.
  if (!header || header->echo != expected)
    return -1;
  if (header->length > 0 && take_payload(channel.res_fd, header->length, payload) != 0)
    return -1;
  if (payload_len != nullptr)
    *payload_len = header->length;
  return header->result;
}

void ErrorPrint(const char *format, ...) {
  va_list args;
  va_start(args, format);
  qv::verror_line(format, args);
  va_end(args);
}

// Silent unless QVPK_DEBUG is set to a non-empty value (for a spooler, with SetEnv in
// its configuration); the texts then go to standard error as "DEBUG: " lines.
void DebugPrint(const char *text) {
  const char *enabled = std::getenv("QVPK_DEBUG");
  if (text == nullptr || enabled == nullptr || *enabled == '\0')
    return;
  char prefix[] = "DEBUG: ";
  iovec parts[2] = {{prefix, sizeof prefix - 1}, {const_cast<char *>(text), std::strlen(text)}};
  if (writev(STDERR_FILENO, parts, 2) < 0)
    return; // a diagnostic that cannot be shown is dropped
}

} // extern "C"
