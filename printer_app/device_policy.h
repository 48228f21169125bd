// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Where a printer may write: a file: device lives in the one directory the administrator
// named when starting the server, reached without symbolic links, and names a directory
// (one new file per job) or a device, never an existing file. The rule is checked when a
// printer is added or loaded and walked again at every job (open_file_output).
#ifndef QV_DEVICE_POLICY_H
#define QV_DEVICE_POLICY_H

#include <string>
#include <string_view>

namespace qvapp {

// The directory as the kernel resolves it (symbolic links followed), for comparing device
// paths with. False, with the reason in `why`, when it is no absolute path of a directory.
bool file_device_root(const std::string &path, std::string &resolved, std::string &why);

// Whether a printer may use the device URI. Only file: URIs are limited: `root` is the
// resolved directory of file_device_root, empty when file devices are off. False with the
// reason in `why`.
bool device_allowed(std::string_view device_uri, const std::string &root, std::string &why);

// A job's output on a file: device the rule allows, opened by walking the path from "/"
// one directory at a time without following links, so that a link put anywhere on it
// after the printer was added leads nowhere. A directory gets a new file (never an
// existing one) named after the job, with "-2", "-3", ... when the name is taken, found
// in about 2 log2(k) looks for the k-th job of one name; a device is opened as it is.
// The descriptor, or -1 with the reason in `why`.
int open_file_output(std::string_view device_uri, const std::string &root, std::string_view job_name,
                     std::string &why);

} // namespace qvapp

#endif
