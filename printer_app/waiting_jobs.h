// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Jobs created without their document yet: how many one client may keep waiting, and
// for how long any of them may wait, as CUPS bounds them (MultipleOperationTimeout).
#ifndef QV_WAITING_JOBS_H
#define QV_WAITING_JOBS_H

#include <pappl/pappl.h>

namespace qvapp {

// Unless the server's options say otherwise: a client sending one document after another
// needs few at a time, and a document that takes a quarter of an hour to come will not.
inline constexpr int kDefaultWaitingJobsPerClient = 10;
inline constexpr int kDefaultDocumentTimeoutS = 900;

struct WaitingLimits {
  int per_client = kDefaultWaitingJobsPerClient; // 0: no limit
  int timeout_s = kDefaultDocumentTimeoutS;      // 0: no limit
};

// For the operation callback, before PAPPL sees a request. Every job-creating request gets
// the connection's host as its job-originating-host-name (what a client names there itself
// is replaced), which is how a job's client is known later. A Create-Job from a client that
// already has `per_client` jobs waiting is answered server-error-too-many-jobs here. True
// when the request was answered (refused), false when PAPPL goes on with it.
bool refuse_waiting_job(pappl_client_t *client, const WaitingLimits &limits);

// A timer callback (papplSystemAddTimerCallback, cb_data the WaitingLimits): cancels every
// job that has waited longer than timeout_s for its document, reason aborted-by-system.
// Always true (the timer stays).
bool end_overdue_waiting_jobs(pappl_system_t *system, void *cb_data);

} // namespace qvapp

#endif
