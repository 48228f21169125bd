// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The Printer Application's shared state: the capabilities read from the PPD at start,
// which every printer of the one driver uses, and the job callbacks of that driver.
#ifndef QV_APP_H
#define QV_APP_H

#include <pappl/pappl.h>

#include <string>

#include "job_attr.h"
#include "ppd_caps.h"
#include "waiting_jobs.h"

namespace qvapp {

inline constexpr char kDriverName[] = "qvlaser";

// How long a module may keep a job waiting without a sign of life, unless the server's
// module-timeout option says otherwise: long enough for any module that still works.
inline constexpr int kDefaultModuleTimeoutS = 300;

// The most pages a PDF job's page tree may list, unless the server's max-pages option
// says otherwise: more than any document printed in one job, few enough that reading the
// tree costs a few megabytes and a fraction of a second.
inline constexpr long kDefaultMaxPages = 10000;

struct App {
  PrinterCaps caps;
  std::string state_file;
  std::string file_device_root; // the only directory file: devices may use; empty: none
  std::string strings; // the web pages' texts for the vendor attributes, kept for PAPPL
  int module_timeout_s = kDefaultModuleTimeoutS; // 0: no limit
  bool private_server = false; // advertises neither itself nor its printers on DNS-SD
  long max_pages = kDefaultMaxPages;
  WaitingLimits waiting;
};

// The application of a job's printer (the driver data's extension).
App *app_of(pappl_job_t *job);

// The job's settings in IPP terms, from PAPPL's print options and the job's attributes.
JobSettings settings_of(pappl_job_t *job, const pappl_pr_options_t *options);

// Ends a job that failed: the message goes to the job log, the job's state message and
// the reasons IPP gives an aborted job. Returns false, for a callback to return.
bool fail_job(pappl_job_t *job, const std::string &message);

// The driver's callbacks for papplSystemSetPrinterDrivers; cb_data is the App.
bool driver_callback(pappl_system_t *system, const char *driver_name, const char *device_uri,
                     const char *device_id, pappl_pr_driver_data_t *data, ipp_t **attrs, void *cb_data);
void create_callback(pappl_printer_t *printer, void *cb_data);
const char *autoadd_callback(const char *device_info, const char *device_uri, const char *device_id,
                             void *cb_data);

// The document path: application/pdf through the print module (printfile callback).
bool print_pdf(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);

// The raster path: PWG and Apple raster, JPEG and PNG through the raster module.
bool raster_start_job(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
bool raster_start_page(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned page);
bool raster_write_line(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned y,
                       const unsigned char *line);
bool raster_end_page(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned page);
bool raster_end_job(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);

} // namespace qvapp

#endif
