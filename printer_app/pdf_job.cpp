// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The document path of the Printer Application: a PDF, with the pages the job selects,
// goes to the print module the way qvpdfdrv sends it (probe, job attribute string, start,
// 4096-byte blocks, end), or to the device as it is when the module cannot be run. Its
// impressions are its pages as libqpdf counts them, times the copies.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app.h"
#include "file_device.h"
#include "document_copy.h"
#include "module_relay.h"
#include "pdf_pages.h"
#include "qvpklib.h"
#include "qvpkserver.h"
#include "unique_fd.h"

namespace qvapp {
namespace {

constexpr int kFormatPdf = 3;
constexpr size_t kReadSize = 65536;

// The pages the job asks for, and the turn of its orientation-requested as pdftopdf
// makes it (landscape: a quarter turn counter-clockwise). Without the attribute, or with
// portrait or none, the pages stay as they are.
PageSelection selection_of(pappl_job_t *job) {
  PageSelection selection;
  if (ipp_attribute_t *ranges = papplJobGetAttribute(job, "page-ranges");
      ranges != nullptr && ippGetValueTag(ranges) == IPP_TAG_RANGE && ippGetCount(ranges) == 1) {
    int last = 0;
    const int first = ippGetRange(ranges, 0, &last);
    if (first >= 1 && last >= first) {
      selection.first = first;
      selection.last = last;
    }
  }
  if (ipp_attribute_t *orientation = papplJobGetAttribute(job, "orientation-requested");
      orientation != nullptr && ippGetValueTag(orientation) == IPP_TAG_ENUM) {
    switch (ippGetInteger(orientation, 0)) {
    case IPP_ORIENT_LANDSCAPE:
      selection.rotate = 270;
      break;
    case IPP_ORIENT_REVERSE_LANDSCAPE:
      selection.rotate = 90;
      break;
    case IPP_ORIENT_REVERSE_PORTRAIT:
      selection.rotate = 180;
      break;
    default:
      break;
    }
  }
  return selection;
}

std::string directory_of(const char *path) {
  const std::string text = path != nullptr ? path : "";
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
}

// A document that cannot be printed as asked: the job is aborted and says why.
bool refuse_document(pappl_job_t *job, const std::string &message) {
  fail_job(job, message);
  papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
  return false;
}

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
  if (std::string why; file_device_refused(device, why))
    return fail_job(job, why);
  const App *app = app_of(job);
  const JobSettings settings = settings_of(job, options);
  const auto attr = job_attr(app->caps, settings);
  if (!attr)
    return fail_job(job, "The job attributes could not be made from the PPD file " + app->caps.ppd_path + ".");
  const char *module_path = qvpk::print_module_path();

  const PageSelection selection = selection_of(job);
  const char *spooled = papplJobGetFilename(job);
  // libqpdf gets as long as a module that gives no sign of life.
  PageBounds bounds;
  bounds.max_pages = app->max_pages;
  bounds.time_limit_s = app->module_timeout_s;
  bounds.stopped = job_cancelled;
  bounds.data = job;
  PreparedPdf document = prepare_pdf(spooled, selection, directory_of(spooled), bounds);
  switch (document.result) {
  case PreparedPdf::kReady:
    break;
  case PreparedPdf::kCancelled:
    return true; // PAPPL marks the job canceled
  case PreparedPdf::kRefused:
    return refuse_document(job, document.error);
  case PreparedPdf::kUnreadable:
    return refuse_document(job, "The document is not a PDF file that can be read: " + document.error);
  case PreparedPdf::kNoPages:
    if (selection.first > 0)
      return refuse_document(job, "page-ranges " + std::to_string(selection.first) + "-" +
                                      std::to_string(selection.last) + " selects none of the document's " +
                                      std::to_string(document.source_pages) + " pages.");
    return refuse_document(job, "The document has no pages.");
  case PreparedPdf::kWriteError:
    return fail_job(job, document.error);
  }
  const qv::UniqueFd input = std::move(document.fd);
  if (selection.changes_document())
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Printing %ld of the document's %ld pages.", document.pages,
                document.source_pages);
  ModuleRelay relay(job, device, app->module_timeout_s);
  if (!relay.start())
    return fail_job(job, std::string("Unable to make the pipes to the print module: ") + std::strerror(errno));

  // From the module's start to its end the job thread waits on it, but for the reads of
  // the spooled document; both outlive the handle, whose end waits for the module.
  std::optional<ModuleRelay::Waiting> waiting;
  std::optional<AnswersWatched> answers;
  qvpk::Probe probe;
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

  // The impressions are the pages as sent times the copies the module makes; unchanged,
  // the document carries no copy count and is printed once.
  const long copies = pk->mode != 0 ? settings.copies : 1;
  const long impressions = std::min<long>(document.pages * copies, INT_MAX);
  papplJobSetImpressions(job, static_cast<int>(impressions));
  std::vector<unsigned char> buffer(kReadSize);
  const qv::CopyEnd copied =
      qv::copy_document(pk.get(), input.get(), buffer, /*pages*/ nullptr, job_cancelled, job, /*retry_interrupted*/ true);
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
    return fail_job(job, relay.device_failure());
  // PAPPL adds the last one itself when this callback returns.
  papplJobSetImpressionsCompleted(job, static_cast<int>(impressions - 1));
  return true;
}

} // namespace qvapp
