// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Helpers of the job handle, page information and document filter tests: the command
// lines of a reference module's transcript, document bytes, and bounded waits.
#ifndef QV_JOB_TEST_UTIL_H
#define QV_JOB_TEST_UTIL_H

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "proc_test_util.h"
#include "qv_config.h"

namespace jobtest {

using proctest::EnvVar;
using proctest::TempDir;

// The transcript line of one command as the reference module records it.
inline std::string cmd_line(int code, std::string_view payload, size_t data_bytes = 0) {
  return "CMD " + std::to_string(code) + " " + std::to_string(payload.size()) + " " +
         proctest::escape(payload) + " " + std::to_string(data_bytes);
}

// Command 7 for a block of n bytes: the decimal count and its NUL, then n data bytes.
inline std::string block_line(size_t n) {
  return cmd_line(7, std::to_string(n) + std::string(1, '\0'), n);
}

// The whole file; empty when it does not exist.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string text_payload(std::string_view text) {
  return std::string(text) + std::string(1, '\0');
}

// The CMD lines of a transcript, in order.
inline std::vector<std::string> commands(const std::string &transcript) {
  std::vector<std::string> out;
  for (const std::string &line : proctest::read_lines(transcript))
    if (line.rfind("CMD ", 0) == 0)
      out.push_back(line);
  return out;
}

// The transcript's last line (how the module ended), or "" for none.
inline std::string last_line(const std::string &transcript) {
  const std::vector<std::string> lines = proctest::read_lines(transcript);
  return lines.empty() ? std::string() : lines.back();
}

// The document filter's lines for a print module in `dir` that cannot be run, and for
// a block the module did not take although no system call failed.
inline std::string module_warning(const std::string &reason, const std::string &dir = QV_MODULE_DIR) {
  return "WARNING: print module " + dir + "/qvpkmodulezdl4r cannot be run (" + reason +
         "): sending the document to the printer unchanged\n";
}
inline const std::string kNotTaken = "ERROR: qvpdfdrv write error, the print module did not take the document.\n";

// Document bytes that differ from block to block, so that a lost, doubled or
// misplaced block shows in a comparison.
inline std::string document(size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char &c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Polls pred every few milliseconds until it holds or the deadline passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the child has ended without reaping it, so that the code under test
// still finds it to wait for.
inline bool wait_exited_unreaped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

} // namespace jobtest

#endif
