// The raster path of the Printer Application (being moved onto the filters' band unit).
#include "app.h"

namespace qvapp {

bool raster_start_job(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *) {
  return fail_job(job, "Raster documents are not supported yet.");
}
bool raster_start_page(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *, unsigned) { return false; }
bool raster_write_line(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *, unsigned, const unsigned char *) {
  return false;
}
bool raster_end_page(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *, unsigned) { return false; }
bool raster_end_job(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *) { return false; }

} // namespace qvapp
