// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The application's rules for IPP requests, applied before PAPPL handles them (PAPPL's
// operation callback). Each check answers the client itself and returns true when it
// refused the request; false lets the request go on to PAPPL.
#ifndef QV_REQUEST_POLICY_H
#define QV_REQUEST_POLICY_H

#include <pappl/pappl.h>

#include <string>

namespace qvapp {

// Names, texts and other strings with control characters, names and texts that are not
// UTF-8 or longer than IPP allows: refused (client-error-attributes-or-values-not-supported),
// as CUPS refuses them. A job-name may be longer: PAPPL shortens it.
bool refuse_unsafe_text(pappl_client_t *client);

// Disable-Printer and Enable-Printer stop and start a queue for everyone: administration.
bool refuse_queue_control(pappl_client_t *client);

// Create-Printer for a device that the server does not allow (device_policy.h): refused
// with the reason (client-error-not-possible), for a client that may create printers;
// PAPPL itself answers those that may not. `file_device_root` as in device_allowed.
bool refuse_disallowed_device(pappl_client_t *client, const std::string &file_device_root);

// The checks above in turn, then the limit on jobs waiting for their documents
// (waiting_jobs.h), for papplSystemSetOperationCallback; `data` is the App.
bool request_policy_callback(pappl_client_t *client, void *data);

} // namespace qvapp

#endif
