// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The module's output to the device and its diagnostics to the job log.
#include "module_relay.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

#include "module_end.h"

namespace qvapp {
namespace {

constexpr int kPollMs = 200;
constexpr size_t kMaxErrorLine = 1024;

// What the module has read and written so far, from /proc/PID/io (rchar + wchar), or -1
// where the system does not say. A module that takes its input reads, even while the job
// thread has nothing to wait for but the module's end.
long long module_io(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
  const qv::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return -1;
  char text[512];
  const ssize_t n = read(fd.get(), text, sizeof text - 1);
  if (n <= 0)
    return -1;
  text[n] = '\0';
  long long total = 0;
  for (const char *key : {"rchar:", "wchar:"}) {
    const char *at = std::strstr(text, key);
    if (at == nullptr)
      return -1;
    total += std::strtoll(at + std::strlen(key), nullptr, 10);
  }
  return total;
}

long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

} // namespace

bool ModuleRelay::start() {
  null_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_ || !qv::open_pipe(out_read_, out_write_) || !qv::open_pipe(err_read_, err_write_))
    return false;
  try {
    thread_ = std::thread(&ModuleRelay::run, this);
  } catch (const std::system_error &e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

void ModuleRelay::close_output() {
  out_write_.reset();
  err_write_.reset();
}

bool ModuleRelay::finish() {
  close_output();
  if (thread_.joinable())
    thread_.join();
  if (ender_.joinable())
    ender_.join();
  return !device_failed_.load();
}

void ModuleRelay::forward_errors(const char *data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (data[i] == '\n' || error_line_.size() >= kMaxErrorLine) {
      if (!error_line_.empty())
        papplLogJob(job_, PAPPL_LOGLEVEL_WARN, "Module: %s", error_line_.c_str());
      error_line_.clear();
      if (data[i] == '\n')
        continue;
    }
    error_line_ += data[i];
  }
}

void ModuleRelay::end_after_cancel() {
  const pid_t module = module_.load();
  if (ender_.joinable() || module <= 0 || !papplJobIsCanceled(job_))
    return;
  // The relay goes on carrying the module's output meanwhile: a module blocked on a full
  // output pipe could not end by itself.
  try {
    ender_ = std::thread([this, module] {
      if (!qv::end_module(module, nullptr, qv::Reap::kNo))
        papplLogJob(job_, PAPPL_LOGLEVEL_WARN, "The module (process %d) did not end after the cancel; ending it.",
                    static_cast<int>(module));
    });
  } catch (const std::system_error &) {
    // without a thread the module ends on its own commands alone
  }
}

void ModuleRelay::heard() { last_sign_ms_ = now_ms(); }

std::string ModuleRelay::silence_message(const std::string &module) const {
  return "The " + module + " stopped answering: nothing from it for " + std::to_string(silence_limit_ms_ / 1000) +
         " s (module-timeout); the job was ended.";
}

// Only a wait of the job thread counts: between callbacks PAPPL may wait on a client
// while the module rightly waits for its next command.
void ModuleRelay::end_if_silent() {
  const pid_t module = module_.load();
  if (silence_limit_ms_ <= 0 || module <= 0 || silent_.load() || waiting_.load(std::memory_order_relaxed) == 0 ||
      papplJobIsCanceled(job_))
    return;
  // A wait that began or ended, or an answer, since the last poll.
  if (const unsigned long signs = signs_.load(std::memory_order_relaxed); signs != seen_signs_) {
    seen_signs_ = signs;
    heard();
  }
  if (const long long io = module_io(module); io >= 0 && io != module_io_) {
    module_io_ = io;
    heard();
  }
  if (now_ms() - last_sign_ms_ <= silence_limit_ms_)
    return;
  papplLogJob(job_, PAPPL_LOGLEVEL_ERROR, "The module (process %d) gave no sign of life for %ld s; ending it.",
              static_cast<int>(module), silence_limit_ms_ / 1000);
  silent_.store(true);
  kill(module, SIGKILL);
}

void ModuleRelay::run() {
  char buffer[65536];
  pollfd fds[2] = {{out_read_.get(), POLLIN, 0}, {err_read_.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int ready = poll(fds, 2, kPollMs);
    end_after_cancel();
    end_if_silent();
    if (ready <= 0)
      continue;
    for (pollfd &p : fds) {
      if (p.fd < 0 || p.revents == 0)
        continue;
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n <= 0) {
        p.fd = -1;
        continue;
      }
      const auto count = static_cast<size_t>(n);
      heard();
      if (&p == &fds[1])
        forward_errors(buffer, count);
      else if (!device_failed_.load() && papplDeviceWrite(device_, buffer, count) < 0)
        note_device_error(errno); // the rest is read and dropped, so the module can end
    }
  }
  if (!error_line_.empty())
    forward_errors("\n", 1);
  // The device keeps up to 8 KiB of a job: a short job meets a full disk only here.
  if (!papplDeviceFlush(device_))
    note_device_error(errno);
}

void ModuleRelay::note_device_error(int error) {
  device_errno_.store(error);
  device_failed_.store(true);
}

std::string ModuleRelay::device_failure() const {
  std::string message = "Unable to write the print data to the printer's device";
  if (const int error = device_errno_.load(); error != 0)
    message += std::string(": ") + std::strerror(error);
  return message + ".";
}

} // namespace qvapp
