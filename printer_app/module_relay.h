// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Carries what a module writes to its standard output to the device PAPPL opened for the
// job, and its standard error to the job's log, on a thread of its own: a module blocked
// on a full output pipe would otherwise never answer the job thread that feeds it. The
// same thread ends a module that the job thread has waited on for too long in silence.
#ifndef QV_MODULE_RELAY_H
#define QV_MODULE_RELAY_H

#include <pappl/pappl.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>

#include "child_stdio.h"
#include "unique_fd.h"

namespace qvapp {

class ModuleRelay {
public:
  // `silence_limit_s`: how long a module may give no sign of life while the job thread
  // waits on it before it is ended; 0 for no limit.
  ModuleRelay(pappl_job_t *job, pappl_device_t *device, int silence_limit_s)
      : job_(job), device_(device), silence_limit_ms_(1000L * silence_limit_s) {}
  ModuleRelay(const ModuleRelay &) = delete;
  ModuleRelay &operator=(const ModuleRelay &) = delete;
  ~ModuleRelay() { finish(); }

  // Makes the pipes and starts the thread; false (with errno) when it cannot.
  bool start();
  // The descriptors to start a module with: no input, output to the device, errors to
  // the log. The write ends stay open here until close_output()/finish().
  qv::ChildStdio stdio() const { return {null_.get(), out_write_.get(), err_write_.get()}; }
  // The output's write end, for writing to the device without a module.
  int output_fd() const { return out_write_.get(); }
  // The module to end when the job is cancelled (it gets the grace of qv::end_module from
  // the moment the cancel is seen, and SIGKILL when it has not ended by then: one that
  // stopped reading its commands), or at once when it falls silent (below).
  void watch(pid_t module) { module_.store(module); }
  // Gives up this process's copies of the write ends once a module holds its own, so
  // that the relay sees end of file when the module ends.
  void close_output();
  // Closes the write ends, waits until the module's output has reached the device and
  // flushes it. False when a write to the device failed.
  bool finish();
  bool device_failed() const { return device_failed_.load(); }
  // The job's message when the device failed: what the device's write said.
  std::string device_failure() const;

  // While one lives, the job thread waits on the module: for an answer, for the module to
  // take what was sent, or for its end. The silence counts from its start, and from every
  // sign of life: an answer, anything the module read or wrote, or a wait that ended.
  // The raster path makes one per line, so it only counts: the relay thread, which polls
  // anyway, reads the clock.
  class Waiting {
  public:
    explicit Waiting(ModuleRelay &relay) noexcept : relay_(relay) {
      relay_.alive();
      bump(relay_.waiting_, 1);
    }
    ~Waiting() {
      bump(relay_.waiting_, -1);
      relay_.alive();
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

  private:
    ModuleRelay &relay_;
  };
  // A sign of life from the module, told on the job thread.
  void alive() noexcept { bump(signs_, 1); }
  // Whether the module was ended for its silence, and the job's message then; `module`
  // names it ("print module /path").
  bool went_silent() const { return silent_.load(); }
  std::string silence_message(const std::string &module) const;

private:
  void run();
  void note_device_error(int error);
  void forward_errors(const char *data, size_t count);
  void end_after_cancel();
  void end_if_silent();
  void heard();
  // The job thread is the only writer of the counters the relay thread reads: a plain
  // store does, without a locked instruction per raster line.
  template <typename T> static void bump(std::atomic<T> &counter, std::type_identity_t<T> by) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  pappl_job_t *job_;
  pappl_device_t *device_;
  qv::UniqueFd null_, out_read_, out_write_, err_read_, err_write_;
  std::thread thread_;
  std::atomic<pid_t> module_{0};
  std::atomic<bool> device_failed_{false};
  std::atomic<int> device_errno_{0};
  const long silence_limit_ms_;
  std::atomic<int> waiting_{0};
  std::atomic<unsigned long> signs_{0};
  // The relay thread's own: the signs it has seen, and when it last heard of one.
  unsigned long seen_signs_ = 0;
  long last_sign_ms_ = 0;
  std::atomic<bool> silent_{false};
  long long module_io_ = -1;
  std::string error_line_;
  // Waits out a cancelled job's module beside the job thread, which reaps it.
  std::thread ender_;
};

} // namespace qvapp

#endif
