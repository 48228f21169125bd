// The document path of the Printer Application: a PDF goes to the print module the way
// qvpdfdrv sends it (probe, job attribute string, start, 4096-byte blocks, end), or
// unchanged to the device when the module cannot be run.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "document_copy.h"
#include "module_relay.h"
#include "page_log.h"
#include "qvpklib.h"
#include "qvpklib_internal.h"
#include "qvpkproc_internal.h"
#include "unique_fd.h"

namespace qvapp {
namespace {

constexpr int kFormatPdf = 3;
constexpr size_t kReadSize = 65536;

// Pages reach job-impressions-completed as they are counted, one page behind: PAPPL adds
// one impression itself when the printfile callback returns.
class Impressions {
public:
  explicit Impressions(pappl_job_t *job) : job_(job) {}

  static void on_page(void *data, long, long copies) {
    auto *self = static_cast<Impressions *>(data);
    if (self->held_ > 0)
      papplJobSetImpressionsCompleted(self->job_, static_cast<int>(self->held_));
    self->held_ = copies;
    self->total_ += copies;
  }

  void finish() const {
    if (total_ == 0)
      return;
    papplJobSetImpressions(job_, static_cast<int>(total_));
    if (held_ > 1)
      papplJobSetImpressionsCompleted(job_, static_cast<int>(held_ - 1));
  }

private:
  pappl_job_t *job_;
  long held_ = 0;
  long total_ = 0;
};

bool job_cancelled(void *job) { return papplJobIsCanceled(static_cast<pappl_job_t *>(job)); }

// Every answer of the print module, to every block, is a sign of life for the relay.
class AnswersWatched {
public:
  explicit AnswersWatched(ModuleRelay &relay) noexcept {
    qvpk::watch_answers({[](void *data) { static_cast<ModuleRelay *>(data)->alive(); }, &relay});
  }
  ~AnswersWatched() { qvpk::watch_answers({nullptr, nullptr}); }
  AnswersWatched(const AnswersWatched &) = delete;
  AnswersWatched &operator=(const AnswersWatched &) = delete;
};

} // namespace

bool print_pdf(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device) {
  const App *app = app_of(job);
  const JobSettings settings = settings_of(job, options);
  const auto attr = job_attr(app->caps, settings);
  if (!attr)
    return fail_job(job, "The job attributes could not be made from the PPD file " + app->caps.ppd_path + ".");
  const char *module_path = qvpk::print_module_path();

  const qv::UniqueFd input(open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC));
  if (!input)
    return fail_job(job, std::string("Unable to open the spooled document: ") + std::strerror(errno));
  ModuleRelay relay(job, device, app->module_timeout_s);
  if (!relay.start())
    return fail_job(job, std::string("Unable to make the pipes to the print module: ") + std::strerror(errno));

  // From the module's start to its end the job thread waits on it, but for the reads of
  // the spooled document; both outlive the handle, whose end waits for the module.
  std::optional<ModuleRelay::Waiting> waiting;
  std::optional<AnswersWatched> answers;
  qvpk::Probe probe{1, 0};
  qvpk::JobPtr pk(qvpk::new_job_to(kFormatPdf, relay.stdio(), &probe));
  if (!pk)
    return fail_job(job, std::string("The print module ") + module_path + " could not be started.");
  if (pk->mode != 0) {
    relay.watch(pk->module_pid);
    relay.close_output();
    waiting.emplace(relay);
    answers.emplace(relay);
  } else {
    const char *why = qvpk::probe_fault(probe);
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The print module %s cannot be run (%s); the document goes to the printer unchanged.",
                module_path, why);
    papplJobSetMessage(job, "The print module %s cannot be run (%s); the document went to the printer unchanged.",
                       module_path, why);
    papplJobSetReasons(job, PAPPL_JREASON_JOB_COMPLETED_WITH_WARNINGS, PAPPL_JREASON_NONE);
  }
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Job attributes: %s", attr.get());
  // A module ended for its silence fails whatever it was asked: that is the reason to give.
  const auto module_failed = [&](const char *what) {
    if (relay.went_silent())
      return fail_job(job, relay.silence_message(std::string("print module ") + module_path));
    return fail_job(job, std::string("The print module ") + module_path + what);
  };

  if (qvpkSetJobAttr(pk.get(), attr.get()) < 0)
    return module_failed(" refused the job attributes.");
  if (qvpkStartOutput(pk.get()) < 0)
    return module_failed(" refused the start of the output.");

  Impressions impressions(job);
  const std::string copies = std::to_string(settings.copies);
  const qv::PageLogPtr pages(page_log_new_report(copies.c_str(), &Impressions::on_page, &impressions));
  std::vector<unsigned char> buffer(kReadSize);
  const qv::CopyEnd copied =
      qv::copy_document(pk.get(), input.get(), buffer, pages.get(), job_cancelled, job, /*retry_interrupted*/ true);
  const bool ended = copied.how == qv::CopyEnd::kEnd && qvpkEndOutput(pk.get()) >= 0;
  pk.reset();
  answers.reset();
  waiting.reset();
  const bool delivered = relay.finish();

  if (copied.how == qv::CopyEnd::kCancelled || papplJobIsCanceled(job))
    return true; // PAPPL marks the job canceled
  if (relay.went_silent())
    return module_failed("");
  if (copied.how == qv::CopyEnd::kReadError)
    return fail_job(job, std::string("Unable to read the spooled document: ") + std::strerror(copied.error));
  if (copied.how == qv::CopyEnd::kWriteError || !ended)
    return module_failed(" failed while taking the document.");
  if (!delivered)
    return fail_job(job, "Unable to write the print data to the printer's device.");
  impressions.finish();
  return true;
}

} // namespace qvapp
