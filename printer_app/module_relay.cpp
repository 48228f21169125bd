// The module's output to the device and its diagnostics to the job log.
#include "module_relay.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

#include "module_end.h"

namespace qvapp {
namespace {

constexpr int kPollMs = 200;
constexpr size_t kMaxErrorLine = 1024;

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

void ModuleRelay::run() {
  char buffer[65536];
  pollfd fds[2] = {{out_read_.get(), POLLIN, 0}, {err_read_.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const int ready = poll(fds, 2, kPollMs);
    end_after_cancel();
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
      if (&p == &fds[1])
        forward_errors(buffer, count);
      else if (!device_failed_.load() && papplDeviceWrite(device_, buffer, count) < 0)
        device_failed_.store(true); // the rest is read and dropped, so the module can end
    }
  }
  if (!error_line_.empty())
    forward_errors("\n", 1);
  papplDeviceFlush(device_);
}

} // namespace qvapp
