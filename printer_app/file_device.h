// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The application's own "file" device scheme, in place of PAPPL's: every job's output goes
// through the device rule (device_policy.h), and a job whose device the rule refuses ends
// aborted with the reason instead of stopping the queue.
#ifndef QV_FILE_DEVICE_H
#define QV_FILE_DEVICE_H

#include <pappl/pappl.h>

#include <string>

namespace qvapp {

// Replaces PAPPL's "file" scheme; `root` is the one directory file: devices may use (empty:
// none). Called once at start, before any device is opened.
void add_file_scheme(const std::string &root);

// Whether the device is a file: device that the rule refused when the job opened it; the
// reason in `why`. A job's first callback asks, and fails the job with the reason.
bool file_device_refused(pappl_device_t *device, std::string &why);

} // namespace qvapp

#endif
