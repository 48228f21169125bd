// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The raster path of the Printer Application: PAPPL hands over PWG and Apple raster, and
// JPEG and PNG it has rasterised, line by line; the filters' band unit fits each page
// into its paper at 600 dpi and sends its 256-line bands to the raster module, exactly as
// qvrastdrv does.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <unistd.h>

#include "app.h"
#include "file_device.h"
#include "module_relay.h"
#include "line_convert.h"
#include "qvband.h"
#include "qvrasterproc.h"

namespace qvapp {
namespace {

// The options text the module gets where qvrastdrv passes the scheduler's: the job's
// settings as a scheduler would write them.
std::string options_text(const App &app, const JobSettings &settings) {
  std::string text;
  for (const auto &[name, value] : job_options(app.caps, settings)) {
    if (!text.empty())
      text += ' ';
    text += name + '=';
    const bool quote = value.find_first_of(" \t'\"\\") != std::string::npos;
    if (quote)
      text += '"';
    for (const char c : value) {
      if (quote && (c == '"' || c == '\\'))
        text += '\\';
      text += c;
    }
    if (quote)
      text += '"';
  }
  return text;
}

// PAPPL 1.3 gives a streamed page of fewer than 8 bits per pixel a header of its own making
// in place of the client's, and passes the client's lines on as they came: their layout
// (black_1, sgray_1, ...) cannot be known here. Its own header is the one it makes afresh.
bool header_not_the_clients(pappl_job_t *job, const pappl_pr_options_t &options) {
  const char *format = papplJobGetFormat(job);
  if (format == nullptr || std::strcmp(format, "image/pwg-raster") != 0)
    return false;
  pappl_pr_options_t *own =
      papplJobCreatePrintOptions(job, static_cast<unsigned>(papplJobGetImpressions(job)), /*color*/ false);
  const bool same = own != nullptr && std::memcmp(&own->header, &options.header, sizeof own->header) == 0;
  papplJobDeletePrintOptions(own);
  return same;
}

class RasterJob {
public:
  RasterJob(pappl_job_t *job, pappl_device_t *device, bool rgb, int module_timeout_s)
      : job_(job), rgb_(rgb), relay_(job, device, module_timeout_s), band_job_(sink_) {}
  RasterJob(const RasterJob &) = delete;
  RasterJob &operator=(const RasterJob &) = delete;
  ~RasterJob() = default;

  bool start(const App &app, const JobSettings &settings) {
    if (!relay_.start())
      return fail(std::string("Unable to make the pipes to the raster module: ") + std::strerror(errno));
    const std::string options = options_text(app, settings);
    if (module_.start(options.c_str(), settings.user.c_str(), settings.title.c_str(), relay_.stdio()) != 0)
      return fail(std::string("The ") + module_.error() + ".");
    sink_ = qvband::ChannelSink(module_.channel());
    relay_.watch(module_.pid());
    relay_.close_output();
    // A raster stream carries its copies as pages, and PAPPL repeats an image itself.
    band_job_.set_copies(1);
    return true;
  }

  bool begin_page(const pappl_pr_options_t &options, unsigned number) {
    ++pages_seen_;
    if (failed_)
      return false;
    // A page outside page-ranges is read and dropped; PAPPL has already counted it.
    skipping_ = number < options.first_page || number > options.last_page;
    if (skipping_) {
      papplJobSetImpressionsCompleted(job_, -1);
      ++pages_skipped_;
      return true;
    }
    const cups_page_header2_t &header = options.header;
    if (header_not_the_clients(job_, options))
      return refuse_page("raster of fewer than 8 bits per pixel is not taken (the printer takes sgray_8" +
                         std::string(rgb_ ? " and srgb_8" : "") + ")");
    cups_page_header2_t page = header;
    // A PWG or Apple raster header read through libcups gives the paper in whole points
    // only: the fitting takes it from there, as a scheduler's raster would carry it.
    if (page.cupsPageSize[0] <= 0.0f || page.cupsPageSize[1] <= 0.0f) {
      page.cupsPageSize[0] = static_cast<float>(page.PageSize[0]);
      page.cupsPageSize[1] = static_cast<float>(page.PageSize[1]);
    }
    bytes_per_line_ = page.cupsBytesPerLine;
    cups_page_header2_t converted;
    switch (convert_.begin_page(page, rgb_, &converted)) {
    case qvband::LineConverter::Setup::kUnsupported:
      return refuse_page(convert_.why());
    case qvband::LineConverter::Setup::kConverted:
      page = converted;
      break;
    case qvband::LineConverter::Setup::kAsIs:
      break;
    }
    if (check(waited([&] { return band_job_.begin_page(page); })))
      return true;
    // PAPPL may end the job here without its end callback: nothing is left running.
    shut_down();
    return false;
  }

  // PAPPL 1.3 does not look at this callback's result: a failure is latched and given
  // at the end of the page.
  void write_line(const unsigned char *line) {
    if (failed_ || skipping_)
      return;
    if (papplJobIsCanceled(job_))
      band_job_.cancel();
    check(waited([&] {
      return band_job_.push_line(convert_.convert(std::span<const unsigned char>(line, bytes_per_line_)));
    }));
  }

  bool end_page() {
    if (skipping_)
      return !failed_;
    if (papplJobIsCanceled(job_))
      band_job_.cancel();
    if (failed_)
      return false;
    return check(waited([&] { return band_job_.end_page(); }));
  }

  bool end_job() {
    if (papplJobIsCanceled(job_))
      band_job_.cancel();
    const bool delivered = shut_down();
    if (!settle_impressions())
      return false;
    if (relay_.went_silent() && !papplJobIsCanceled(job_))
      return fail(silence_message());
    if (!delivered && !failed_ && !papplJobIsCanceled(job_))
      return fail(relay_.device_failure());
    if (failed_)
      return fail(message_);
    return true;
  }

private:
  // A call that may wait on the module: while the module takes a band, or ends.
  template <typename Call> int waited(Call call) {
    const ModuleRelay::Waiting waiting(relay_);
    return call();
  }

  std::string silence_message() const {
    return relay_.silence_message(std::string("raster module ") + qvrasterproc::RasterModule::path());
  }

  bool check(int result) {
    if (result == 0)
      return true;
    if (!failed_ && !papplJobIsCanceled(job_)) {
      failed_ = true;
      message_ = relay_.went_silent() ? silence_message()
                                      : std::string("The raster module ") + qvrasterproc::RasterModule::path() +
                                            " failed: " + band_job_.error();
      papplLogJob(job_, PAPPL_LOGLEVEL_ERROR, "%s", message_.c_str());
    }
    return false;
  }

  // PAPPL counts a raster page when it begins it (an image when it has ended it), also a
  // page that never reached the module: one that it refused itself before handing it over
  // (16 bits per colour, planar), or one that failed. A job's impressions are the pages the
  // module received whole. False when PAPPL refused a page: the job then ends with why.
  bool settle_impressions() {
    const int counted = papplJobGetImpressionsCompleted(job_);
    const char *format = papplJobGetFormat(job_);
    const bool raster = format != nullptr && (std::strcmp(format, "image/pwg-raster") == 0 ||
                                              std::strcmp(format, "image/urf") == 0);
    papplJobSetImpressionsCompleted(job_, static_cast<int>(band_job_.pages_sent()) - counted);
    // PAPPL's own refusal aborts the job, which papplJobIsCanceled does not tell from a cancel.
    const bool cancelled = papplJobIsCanceled(job_) && papplJobGetState(job_) != IPP_JSTATE_ABORTED;
    if (!raster || counted + pages_skipped_ <= pages_seen_ || failed_ || cancelled)
      return true;
    fail("The document cannot be printed: page " + std::to_string(pages_seen_ + 1) +
         " is raster that the printer does not take (it takes 8 bits per colour, chunky: sgray_8" +
         std::string(rgb_ ? " and srgb_8" : "") + ").");
    papplJobSetReasons(job_, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
    return false;
  }

  // A page whose colours the raster module would not be told of: the job ends here, before
  // any of its bytes reach the module.
  bool refuse_page(const std::string &why) {
    fail("The document cannot be printed: " + why + ".");
    papplJobSetReasons(job_, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
    shut_down();
    return false;
  }

  bool fail(const std::string &message) {
    failed_ = true;
    message_ = message;
    return fail_job(job_, message);
  }

  // Ends the module's job (4 after a cancel, 3), waits for the module and until its
  // output has reached the device; false when the device failed. Once only.
  bool shut_down() {
    if (module_.pid() > 0) {
      const ModuleRelay::Waiting waiting(relay_);
      band_job_.end_job();
      // Without command 1 (a job that never began) the module ends at the end of its pipes.
      module_.close_pipes();
      module_.wait(/*stop_flag*/ nullptr);
      if (module_.crash_signal() != 0 && !failed_ && !relay_.went_silent() && !papplJobIsCanceled(job_)) {
        failed_ = true;
        message_ = std::string("The raster module ") + qvrasterproc::RasterModule::path() + " was killed by signal " +
                   std::to_string(module_.crash_signal()) + ".";
      }
    }
    return relay_.finish();
  }

  pappl_job_t *job_;
  bool rgb_;
  ModuleRelay relay_;
  qvrasterproc::RasterModule module_;
  qvband::ChannelSink sink_{RasterChannel{-1, -1}};
  qvband::BandSender band_job_;
  qvband::LineConverter convert_;
  size_t bytes_per_line_ = 0;
  bool skipping_ = false;
  int pages_seen_ = 0;    // pages PAPPL handed over, skipped ones among them
  int pages_skipped_ = 0; // outside page-ranges
  bool failed_ = false;
  std::string message_;
};

RasterJob *raster_job(pappl_job_t *job) { return static_cast<RasterJob *>(papplJobGetData(job)); }

} // namespace

// The job holds its RasterJob from a successful start to the end callback. PAPPL skips the
// end callback when the start fails, so a failed start keeps nothing.
bool raster_start_job(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device) {
  if (std::string why; file_device_refused(device, why))
    return fail_job(job, why);
  std::unique_ptr<RasterJob> raster;
  try {
    raster = std::make_unique<RasterJob>(job, device, app_of(job)->caps.color, app_of(job)->module_timeout_s);
  } catch (const std::bad_alloc &) {
    return fail_job(job, "Out of memory.");
  }
  if (!raster->start(*app_of(job), settings_of(job, options)))
    return false;
  papplJobSetData(job, raster.release());
  return true;
}

bool raster_start_page(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned page) {
  RasterJob *raster = raster_job(job);
  return raster != nullptr && raster->begin_page(*options, page);
}

bool raster_write_line(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned,
                       const unsigned char *line) {
  if (RasterJob *raster = raster_job(job))
    raster->write_line(line);
  return true;
}

bool raster_end_page(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned) {
  RasterJob *raster = raster_job(job);
  return raster != nullptr && raster->end_page();
}

bool raster_end_job(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *) {
  std::unique_ptr<RasterJob> raster(raster_job(job));
  papplJobSetData(job, nullptr);
  return raster != nullptr && raster->end_job();
}

} // namespace qvapp
