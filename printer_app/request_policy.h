// SPDX-License-Identifier: Apache-2.0
// The application's rules for IPP requests, applied before PAPPL handles them (PAPPL's
// operation callback). Each check answers the client itself and returns true when it
// refused the request; false lets the request go on to PAPPL.
#ifndef QV_REQUEST_POLICY_H
#define QV_REQUEST_POLICY_H

#include <pappl/pappl.h>

namespace qvapp {

// Names, texts and other strings with control characters, names and texts that are not
// UTF-8 or longer than IPP allows: refused (client-error-attributes-or-values-not-supported),
// as CUPS refuses them. A job-name may be longer: PAPPL shortens it.
bool refuse_unsafe_text(pappl_client_t *client);

// Disable-Printer and Enable-Printer stop and start a queue for everyone: administration.
bool refuse_queue_control(pappl_client_t *client);

// The checks above in turn, for papplSystemSetOperationCallback.
bool request_policy_callback(pappl_client_t *client, void *data);

} // namespace qvapp

#endif
