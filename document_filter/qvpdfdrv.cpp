// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvpdfdrv: the document job filter. Builds the job attributes from the PPD and the
// job's options and copies the document through a job handle to the print module (or,
// when the module cannot run, straight to standard output).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <cups/cups.h>

#include "cups_options.h"
#include "document_copy.h"
#include "error_line.h"
#include "free_deleter.h"
#include "page_log.h"
#include "parsePPDOptions.h"
#include "process_start.h"
#include "qvpklib.h"
#include "qvpkserver.h"
#include "unique_fd.h"
#include "upstream_options.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoHandler = 1;
constexpr int kExitFailure = 255;

volatile sig_atomic_t g_signal_received = 0;

unsigned char data_buf[65536];

extern "C" void sigterm_handler(int) { g_signal_received = 1; }

bool install_sigterm_handler() {
  struct sigaction action {};
  action.sa_handler = sigterm_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: a blocked read must end on a cancellation
  return sigaction(SIGTERM, &action, nullptr) == 0;
}

using qv::CopyEnd;

bool signal_received(void *) { return g_signal_received != 0; }

// Copies the input to the job and ends the output, unless a cancellation arrived.
// Returns the exit status.
int copy_document(PkJob *job, int input_fd, qv::PageLog *pages) {
  // A SIGTERM ends the copy in one of two ways, and both stay as the spooler has always
  // been told them. One that cuts a read short is a read error ("read error,4", status
  // 255): the document did not arrive whole, and the job is reported as the input left
  // it, the line an administrator finds in the log. One that cuts a block short (an
  // interrupted write or wait for the module, or a module the spooler ended too) is the
  // cancellation itself and no fault of the job: the module has every block before it
  // and ends the printer's job on 240, and the filter ends as cancelled.
  CopyEnd end = qv::copy_document(job, input_fd, data_buf, pages, signal_received, nullptr,
                                  /*retry_interrupted*/ false);
  if (end.how == CopyEnd::kWriteError && g_signal_received != 0)
    end = {CopyEnd::kCancelled, 0};
  int status = kExitOk;
  if (end.how == CopyEnd::kReadError) {
    qv::error_line("qvpdfdrv read error,%d.", end.error);
    status = kExitFailure;
  } else if (end.how == CopyEnd::kWriteError) {
    // An error number means a system call failed; without one the module refused the
    // block, answered out of step or ended, and a number would only mislead.
    if (end.error != 0)
      qv::error_line("qvpdfdrv write error,%d.", end.error);
    else
      qv::error_line("qvpdfdrv write error, the print module did not take the document.");
    status = kExitFailure;
  }
  if (g_signal_received == 0 && qvpkEndOutput(job) < 0)
    status = kExitFailure;
  // The pages are those of the whole document, once the printer has taken it: a job cut
  // short, or whose end the module refused, printed none of them whole.
  if (end.how == CopyEnd::kEnd && status == kExitOk)
    qv::page_log_end(pages);
  return status;
}

// The job handle on the print module, or on standard output when the module cannot be
// run, which the administrator is told once. Null after its message, if any: a probe
// cut short by a cancellation has nothing to report.
PkJob *open_job() {
  qvpk::Probe probe;
  PkJob *job = qvpk::new_job(/*format*/ 3, /*output_fd*/ 1, &probe);
  if (job == nullptr) {
    if (probe.answer >= 0)
      qv::error_line("qvpkNew");
    else if (g_signal_received == 0)
      qv::error_line("qvpkNew: the print module %s could not be probed: %s",
                   qvpk::print_module_path(), std::strerror(probe.error));
    return nullptr;
  }
  if (job->mode == 0)
    std::fprintf(stderr,
                 "WARNING: print module %s cannot be run (%s): sending the document to the "
                 "printer unchanged\n",
                 qvpk::print_module_path(), qvpk::probe_fault(probe));
  return job;
}

int run(int argc, char *argv[]) {
  if (argc != 6 && argc != 7)
    return kExitFailure;
  qv::UniqueFd input_file;
  if (argc == 7) {
    // The module inherits the standard descriptors only, not the job's file.
    input_file.reset(open(argv[6], O_RDONLY | O_CLOEXEC));
    if (!input_file)
      return kExitFailure;
  }
  const int input_fd = argc == 7 ? input_file.get() : STDIN_FILENO;

  qv::CupsOptions options;
  if (argv[5] != nullptr && (options.count = cupsParseOptions(argv[5], 0, &options.options)) < 0) {
    qv::error_line("illegal option.");
    return kExitFailure;
  }
  qv::reset_options_done_upstream(options);
  const std::unique_ptr<char, qv::FreeDeleter> attr(
      make_job_attr_ppd(std::getenv("PPD"), options.options, options.count, argv[2], argv[3],
                        argv[4], &g_signal_received));
  if (g_signal_received != 0)
    return kExitFailure;
  if (!attr) {
    qv::error_line("can't make parameter.");
    return kExitFailure;
  }

  const qvpk::JobPtr job(open_job());
  if (!job)
    return kExitFailure;
  if (qvpkSetJobAttr(job.get(), attr.get()) < 0) {
    qv::error_line("qvpkSetJobAttr");
    return kExitFailure;
  }
  if (qvpkStartOutput(job.get()) < 0) {
    qv::error_line("qvpkStartOutput");
    return kExitFailure;
  }
  const qv::PageLogPtr pages(qv::page_log_new(argv[4], options.count, options.options, stderr));
  // Unchanged, the document carries no copy count: the printer prints it once.
  if (job->mode == 0)
    qv::page_log_set_copies(pages.get(), 1);
  return copy_document(job.get(), input_fd, pages.get());
}

} // namespace

int main(int argc, char *argv[]) {
  // Before anything is opened or started: a pipe on a closed standard descriptor, or an
  // inherited SIGCHLD "ignore" that makes every wait for a module fail, loses the job.
  if (qv::prepare_filter_process() != nullptr) {
    qv::error_line("qvpdfdrv could not set up its standard descriptors and signals.");
    return kExitFailure;
  }
  if (!install_sigterm_handler()) {
    qv::error_line("qvpdfdrv could not register signal hander.");
    return kExitNoHandler;
  }
  return run(argc, argv);
}
