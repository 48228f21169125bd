// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Reference print and bidi module for the tests: speaks the module side of the three
// pipes, records everything that crosses them in a transcript and misbehaves on request.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "transcript_io.h"

namespace {

constexpr std::string_view kDefaultPageInfo =
    "page_name=A4;page_orient=portrait;resolution=600;color_mode=gray;media_type=;"
    "toner_save=;bind_edge=Left;bind_edge_shift=0;duplex=False";
constexpr int kDataCommand = 7;
constexpr int kPageInfoCommand = 17;
constexpr int kEndCommand = 240;

int g_transcript = -1;

bool write_all(int fd, const void *data, size_t len) {
  auto *p = static_cast<const unsigned char *>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One write per line, so a test polling the file never sees half a line from us.
void record(const std::string &line) {
  if (g_transcript >= 0)
    write_all(g_transcript, (line + "\n").data(), line.size() + 1);
}

void append_file(const char *path, std::string_view bytes) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  write_all(fd, bytes.data(), bytes.size());
  close(fd);
}

// A knob's value. "<name>@<queue>" for the queue the job prints on (the spooler's
// PRINTER) wins over "<name>", so that the queues of one scheduler can differ.
const char *knob(const char *name) {
  if (const char *queue = std::getenv("PRINTER"); queue != nullptr && *queue != '\0') {
    if (const char *scoped = std::getenv((std::string(name) + "@" + queue).c_str()))
      return scoped;
  }
  return std::getenv(name);
}

[[noreturn]] void finish(const char *reason) {
  record(std::string("END ") + reason);
  std::exit(0);
}

std::optional<long> env_number(const char *name) {
  const char *text = knob(name);
  if (text == nullptr || *text == '\0')
    return std::nullopt;
  return std::strtol(text, nullptr, 10);
}

// "<code>:<rest>" knobs: the rest for this code, if the knob names it.
std::optional<std::string> knob_for(const char *name, int code) {
  const char *text = knob(name);
  if (text == nullptr)
    return std::nullopt;
  char *end = nullptr;
  const long knob_code = std::strtol(text, &end, 10);
  if (end == text || *end != ':' || knob_code != code)
    return std::nullopt;
  return std::string(end + 1);
}

std::optional<int> result_for(int code) {
  const char *text = knob("QVREF_RESULT");
  while (text != nullptr && *text != '\0') {
    char *end = nullptr;
    const long knob_code = std::strtol(text, &end, 10);
    if (*end != ':')
      return std::nullopt;
    const long result = std::strtol(end + 1, &end, 10);
    if (knob_code == code)
      return static_cast<int>(result);
    text = *end == ',' ? end + 1 : nullptr;
  }
  return std::nullopt;
}

std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtol(std::string(hex.substr(i, 2)).c_str(), nullptr, 16));
  return out;
}

void put_u16(std::string &out, unsigned value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

std::string normal_payload(int code) {
  if (auto extra = knob_for("QVREF_EXTRA_PAYLOAD", code))
    return *extra + '\0';
  if (code != kPageInfoCommand)
    return {};
  const char *info = knob("QVREF_PAGEINFO");
  std::string text(info != nullptr ? std::string_view(info) : kDefaultPageInfo);
  if (env_number("QVREF_PAGEINFO_NONUL").value_or(0) != 1)
    text += '\0';
  return text;
}

// The bytes of the answer to `code`; sets close_after when res_fd is to be closed.
std::string answer(int code, bool &close_after) {
  if (auto raw = knob_for("QVREF_RAW_RESPONSE", code))
    return hex_bytes(*raw);
  const std::string payload = normal_payload(code);
  const int echo = env_number("QVREF_WRONG_ECHO") == code ? code + 1 : code;
  std::string out;
  put_u16(out, static_cast<unsigned>(echo));
  put_u16(out, static_cast<unsigned>(result_for(code).value_or(0)));
  if (auto partial = knob_for("QVREF_PARTIAL_PAYLOAD", code)) {
    char *end = nullptr;
    const long announced = std::strtol(partial->c_str(), &end, 10);
    const long sent = *end == ':' ? std::strtol(end + 1, nullptr, 10) : 0;
    put_u16(out, static_cast<unsigned>(announced));
    std::string body = payload.substr(0, static_cast<size_t>(std::max(sent, 0L)));
    body.resize(static_cast<size_t>(std::max(sent, 0L)), 'x');
    close_after = true;
    return out + body;
  }
  put_u16(out, static_cast<unsigned>(payload.size()));
  return out + payload;
}

// The transcript's path with "{job}" replaced by the job id: the first argument of the
// filter that started this process, so that concurrent jobs keep their transcripts apart.
std::string transcript_path(std::string path) {
  const size_t at = path.find("{job}");
  if (at == std::string::npos)
    return path;
  std::string job = "unknown";
  const int fd = open(("/proc/" + std::to_string(getppid()) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char args[4096];
    const size_t n = qvref::read_all(fd, args, sizeof args - 1);
    close(fd);
    args[n] = '\0';
    const size_t first = std::strlen(args) + 1; // past the program name
    if (first < n)
      job = qvref::escape(args + first);
  }
  return path.replace(at, 5, job);
}

int probe(const char *argv0) {
  record("ARGV 0 " + qvref::escape(argv0));
  if (auto sig = env_number("QVREF_PROBE_SIGNAL")) {
    std::signal(static_cast<int>(*sig), SIG_DFL);
    std::raise(static_cast<int>(*sig));
  }
  return static_cast<int>(env_number("QVREF_PROBE_EXIT").value_or(0));
}

struct Fds {
  int output = -1, cmd = -1, res = -1, dat = -1;
};

std::optional<int> option_number(std::string_view arg, std::string_view name) {
  if (arg.substr(0, name.size()) != name)
    return std::nullopt;
  return std::atoi(std::string(arg.substr(name.size())).c_str());
}

// Copies the announced document bytes of a 7 to the output; returns the count read.
size_t copy_data(const Fds &fds, std::string_view payload) {
  const long want = std::strtol(std::string(payload).c_str(), nullptr, 10);
  const char *copy = knob("QVREF_OUTPUT_COPY");
  size_t total = 0;
  std::vector<char> block(65536);
  while (want > 0 && total < static_cast<size_t>(want)) {
    const size_t chunk = std::min(block.size(), static_cast<size_t>(want) - total);
    const size_t got = qvref::read_all(fds.dat, block.data(), chunk);
    write_all(fds.output, block.data(), got);
    if (copy != nullptr)
      append_file(copy, std::string_view(block.data(), got));
    total += got;
    if (got < chunk)
      break;
  }
  return total;
}

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000};
  while (ms > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void wait_for_file(const char *path) {
  struct stat st {};
  const timespec step{0, 5'000'000};
  while (path != nullptr && stat(path, &st) != 0)
    nanosleep(&step, nullptr);
}

[[noreturn]] void serve(const Fds &fds) {
  bool res_open = true;
  for (long k = 1;; ++k) {
    unsigned char header[4];
    if (qvref::read_all(fds.cmd, header, 4) < 4)
      finish("eof");
    const int code = header[0] | header[1] << 8;
    const size_t len = static_cast<size_t>(header[2] | header[3] << 8);
    std::string payload(len, '\0');
    if (qvref::read_all(fds.cmd, payload.data(), len) < len)
      finish("eof");
    const size_t data = code == kDataCommand ? copy_data(fds, payload) : 0;
    record("CMD " + std::to_string(code) + " " + std::to_string(len) + " " + qvref::escape(payload) +
           " " + std::to_string(data));
    if (code == kEndCommand)
      finish("240");
    if (env_number("QVREF_EXIT_AFTER") == k)
      finish("exit-after");
    if (env_number("QVREF_HANG_AFTER") == k)
      for (;;)
        pause();
    if (env_number("QVREF_CLOSE_RES_AFTER") == k && res_open) {
      close(fds.res);
      res_open = false;
    }
    if (env_number("QVREF_STALL_AFTER") == k)
      wait_for_file(knob("QVREF_STALL_FILE"));
    if (auto delay = knob_for("QVREF_ANSWER_DELAY", code))
      sleep_ms(std::strtol(delay->c_str(), nullptr, 10));
    if (!res_open)
      continue;
    // A filter that sends on before this answer has given up waiting for it (a cancelled
    // job): the answer is late, and where it lands is what the test looks at.
    if (int waiting = 0; ioctl(fds.cmd, FIONREAD, &waiting) == 0 && waiting > 0)
      record("LATE " + std::to_string(code));
    bool close_after = false;
    const std::string bytes = answer(code, close_after);
    if (!write_all(fds.res, bytes.data(), bytes.size()))
      finish("res-closed");
    if (close_after) {
      close(fds.res);
      res_open = false;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (const char *path = knob("QVREF_TRANSCRIPT"))
    g_transcript = open(transcript_path(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (argc < 2)
    return probe(argc > 0 ? argv[0] : "");

  std::signal(SIGTERM, SIG_IGN);
  // A filter that closed its response end must show as "res-closed", not as a kill;
  // unless the test asks for the disposition a module that sets none would have.
  if (env_number("QVREF_SIGPIPE_DEFAULT").value_or(0) != 1)
    std::signal(SIGPIPE, SIG_IGN);
  Fds fds;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    record("ARGV " + std::to_string(i) + " " + qvref::escape(arg));
    if (auto n = option_number(arg, "--output="))
      fds.output = *n;
    else if (auto c = option_number(arg, "--cmd_fd="))
      fds.cmd = *c;
    else if (auto r = option_number(arg, "--res_fd="))
      fds.res = *r;
    else if (auto d = option_number(arg, "--dat_fd="))
      fds.dat = *d;
  }
  if (fds.cmd < 0 || fds.res < 0 || fds.dat < 0) {
    std::fprintf(stderr, "qvref: --cmd_fd, --res_fd and --dat_fd are needed\n");
    return 2;
  }
  serve(fds);
}
