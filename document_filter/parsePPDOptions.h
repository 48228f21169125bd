// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
/* parsePPDOptions: builds the job attribute string from the printer's PPD file (path in
 * the environment variable "PPD") and the job's options. */
#ifndef QV_PARSEPPDOPTIONS_H
#define QV_PARSEPPDOPTIONS_H

#include <signal.h>

#include <cups/cups.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The job attribute string, a malloc'd text the caller releases with free(), or NULL
 * when "PPD" is unset, the file cannot be read or marked, is not a regular file or is
 * larger than 16 MiB, it holds none of the driver keywords, or memory runs out. user,
 * title and copies may each be NULL. The values of the decimal-separator options in
 * `options` may be changed in place. A ';' in the user, title, copies or an option
 * value is written as a blank, so that nothing from the job can add or override an
 * entry. */
char *make_job_attr(cups_option_t *options, int num_options, const char *user,
                    const char *title, const char *copies);

/* make_job_attr with the PPD file named by the caller instead of the environment: a
 * process that serves several printers from several threads has no one "PPD". NULL
 * for a NULL path, and NULL once *stop is found non-zero while the PPD text is read (a
 * cancellation); stop may be NULL. */
char *make_job_attr_ppd(const char *ppd_path, cups_option_t *options, int num_options,
                        const char *user, const char *title, const char *copies,
                        const volatile sig_atomic_t *stop);

int is_chg_opt_name(const char *name);
const char *convert_chg_opt_name(const char *name);
int is_cmd_opt_name(const char *name);

extern const char *const drv_tbl_name[41];
extern const char *const ppd_opt_name[120];
extern const char *const cmd_opt_name[24];
extern const char *const chg_opt_name[2];
extern const char *const comma_chg_opt_name[7];

#ifdef __cplusplus
}
#endif

#endif
