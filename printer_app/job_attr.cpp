// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// IPP job attributes onto the PPD's choices, then the filters' attribute builder.
#include "job_attr.h"

#include <cups/cups.h>

#include <new>
#include <string_view>

#include "cups_options.h"
#include "parsePPDOptions.h"

namespace qvapp {
namespace {

const char *media_ppd_name(const PrinterCaps &caps, std::string_view pwg) {
  for (const MediaSize &size : caps.media)
    if (size.pwg == pwg)
      return size.ppd.c_str();
  return nullptr;
}

// The device makes the copies, and the filters' builder tells the module how to stack
// them only through a "Collate" option. IPP clients (a CUPS queue's ipp backend among
// them) send multiple-document-handling with every job, collated unless asked otherwise,
// so it is passed on only where there is more than one copy to stack.
const char *collate_for(std::string_view handling, int copies) {
  if (copies <= 1)
    return nullptr;
  if (handling == "separate-documents-collated-copies")
    return "true";
  if (handling == "separate-documents-uncollated-copies")
    return "false";
  return nullptr;
}

} // namespace

JobOptions job_options(const PrinterCaps &caps, const JobSettings &job) {
  JobOptions out;
  auto add_choice = [&out](const char *name, const char *choice) {
    if (choice != nullptr && *choice != '\0')
      out.emplace_back(name, choice);
  };
  add_choice("PageSize", media_ppd_name(caps, job.media));
  add_choice("InputSlot", ppd_choice(caps.sources, job.media_source.c_str()));
  add_choice("MediaType", ppd_choice(caps.types, job.media_type.c_str()));
  add_choice("OutputBin", ppd_choice(caps.bins, job.output_bin.c_str()));
  add_choice("Duplex", ppd_choice(caps.sides, job.sides.c_str()));
  const int quality = job.print_quality >= 3 && job.print_quality <= 5 ? job.print_quality - 3 : 1;
  for (const auto &[option, choice] : caps.presets[job.monochrome ? 1 : 0][quality])
    out.emplace_back(option, choice);
  for (const auto &[name, value] : job.vendor)
    for (const VendorOption &option : caps.vendor)
      if (option.ipp == name)
        add_choice(option.ppd.c_str(), ppd_choice(option.choices, value.c_str()));
  for (const int value : job.finishings)
    if (const Finishing *f = finishing(caps, value)) {
      std::erase_if(out, [f](const auto &entry) { return entry.first == f->option; });
      out.emplace_back(f->option, f->choice);
    }
  add_choice("Collate", collate_for(job.document_handling, job.copies));
  // The document reaches the module as the client laid it out: nothing imposes pages
  // here, as pdftopdf does before qvpdfdrv, whose module is then told "number-up=1".
  out.emplace_back("number-up", "1");
  return out;
}

std::unique_ptr<char, qv::FreeDeleter> job_attr(const PrinterCaps &caps, const JobSettings &job) {
  try {
    qv::CupsOptions array;
    for (const auto &[name, value] : job_options(caps, job))
      array.count = cupsAddOption(name.c_str(), value.c_str(), array.count, &array.options);
    const std::string copies = std::to_string(job.copies);
    return std::unique_ptr<char, qv::FreeDeleter>(
        make_job_attr_ppd(caps.ppd_path.c_str(), array.options, array.count,
                          job.user.empty() ? nullptr : job.user.c_str(),
                          job.title.empty() ? nullptr : job.title.c_str(), copies.c_str(),
                          /*stop*/ nullptr));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

} // namespace qvapp
