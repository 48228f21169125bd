// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The job attribute string of a Printer Application job: the job's IPP attributes become
// the options a CUPS scheduler hands its filter for the same job, and the filters' own
// builder turns them and the printer's PPD into the string.
#ifndef QV_JOB_ATTR_H
#define QV_JOB_ATTR_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "free_deleter.h"
#include "ppd_caps.h"

namespace qvapp {

// A job's settings, in IPP terms. Empty texts and 0 are "not given".
struct JobSettings {
  std::string media; // PWG size name
  std::string media_source;
  std::string media_type;
  std::string output_bin;
  std::string sides;
  bool monochrome = false;
  int print_quality = 0; // 3 draft, 4 normal, 5 high
  int copies = 1;
  std::string document_handling; // multiple-document-handling
  std::vector<std::pair<std::string, std::string>> vendor; // vendor attributes: name, keyword
  std::vector<int> finishings; // "finishings" enums, or those of finishings-col's templates
  std::string user;
  std::string title;
};

using JobOptions = std::vector<std::pair<std::string, std::string>>;

// The options a scheduler hands its filter for the job, as PPD choices: the size, source,
// type, bin and sides that CUPS maps the IPP values onto, the choices of the preset that
// print-color-mode and print-quality select, the vendor attributes' choices, the choices
// of the job's finishings (a binding asked for in IPP's terms wins over the vendor
// attribute of the same PPD option), Collate, and number-up. Naming the choices
// keeps libcups from building its IPP-to-PPD cache for every job (it leaks a little of
// it each time); the mapping itself was taken from libcups when the PPD was read.
JobOptions job_options(const PrinterCaps &caps, const JobSettings &job);

// The attribute string (make_job_attr_ppd over caps.ppd_path), or null.
std::unique_ptr<char, qv::FreeDeleter> job_attr(const PrinterCaps &caps, const JobSettings &job);

} // namespace qvapp

#endif
