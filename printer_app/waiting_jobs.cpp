// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// Bounds on jobs that wait for their documents: a count per client and a time-out.
#include "waiting_jobs.h"

#include <ctime>
#include <string_view>
#include <vector>

namespace qvapp {
namespace {

// This attribute ties a job to its client: refuse_waiting_job writes it into the request, and
// count_job reads it back from the jobs.
constexpr char kHostAttribute[] = "job-originating-host-name";

// A job still without its document: created, and nothing spooled or printing yet.
bool waiting(pappl_job_t *job) {
  // The state alone is not enough, since a job that has its document can also be pending or held;
  // the missing file name tells the two apart.
  const ipp_jstate_t state = papplJobGetState(job);
  return (state == IPP_JSTATE_PENDING || state == IPP_JSTATE_HELD) && papplJobGetFilename(job) == nullptr;
}

// Passed as the callbacks' data pointer through both the printer and the job walk. It borrows the
// host string, which must outlive the walk.
struct HostCount {
  const char *host;
  int count = 0;
};

void count_job(pappl_job_t *job, void *data) {
  auto *c = static_cast<HostCount *>(data);
  const char *host = ippGetString(papplJobGetAttribute(job, kHostAttribute), 0, nullptr);
  // A job without the attribute gives a null host and is skipped before a string_view is made from
  // it.
  if (host != nullptr && std::string_view(host) == c->host && waiting(job))
    ++c->count;
}

void count_printer(pappl_printer_t *printer, void *data) {
  // Index 1 starts at the first active job and limit 0 sets no bound, so the count covers them
  // all.
  papplPrinterIterateActiveJobs(printer, count_job, data, 1, 0);
}

struct Overdue {
  // With now at 10000 and a time-out of 900 s this is 9100: a job created at 9099 is overdue, one
  // created at 9100 is not yet.
  time_t created_before;
  std::vector<int> ids;
};

void note_overdue(pappl_job_t *job, void *data) {
  auto *o = static_cast<Overdue *>(data);
  if (waiting(job) && papplJobGetTimeCreated(job) < o->created_before)
    o->ids.push_back(papplJobGetID(job));
}

struct Sweep {
  const WaitingLimits *limits;
  time_t now;
};

// Cancelled only once the printer's jobs have been walked: the walk holds the printer's
// lock, which papplJobCancel takes again.
void end_overdue(pappl_printer_t *printer, void *data) {
  const auto *sweep = static_cast<Sweep *>(data);
  Overdue overdue{sweep->now - sweep->limits->timeout_s, {}};
  papplPrinterIterateActiveJobs(printer, note_overdue, &overdue, 1, 0);
  for (const int id : overdue.ids) {
    pappl_job_t *job = papplPrinterFindJob(printer, id);
    // The job is looked up by its id and tested again, because it may have gone or received its
    // document since the walk.
    if (job == nullptr || !waiting(job))
      continue;
    papplLogJob(job, PAPPL_LOGLEVEL_WARN, "No document arrived within %d s (document-timeout); ending the job.",
                sweep->limits->timeout_s);
    papplJobSetMessage(job, "No document arrived within %d s.", sweep->limits->timeout_s);
    papplJobSetReasons(job, PAPPL_JREASON_ABORTED_BY_SYSTEM, PAPPL_JREASON_NONE);
    papplJobCancel(job);
  }
}

bool creates_job(ipp_op_t op) { return op == IPP_OP_CREATE_JOB || op == IPP_OP_PRINT_JOB; }

} // namespace

bool refuse_waiting_job(pappl_client_t *client, const WaitingLimits &limits) {
  const ipp_op_t op = papplClientGetOperation(client);
  if (!creates_job(op))
    return false;
  ipp_t *request = papplClientGetRequest(client);
  const char *host = papplClientGetHostName(client);
  // IPP_TAG_ZERO matches a value of whatever type, so one sent with the wrong type is replaced
  // too.
  if (ipp_attribute_t *given = ippFindAttribute(request, kHostAttribute, IPP_TAG_ZERO))
    ippDeleteAttribute(request, given);
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_NAME, kHostAttribute, nullptr, host);
  // Print-Job brings its document along, so it only gets the host name. A limit of 0 or less turns
  // off the count, not the naming.
  if (op != IPP_OP_CREATE_JOB || limits.per_client <= 0)
    return false;
  HostCount c{host};
  papplSystemIteratePrinters(papplClientGetSystem(client), count_printer, &c);
  // The job being asked for is not in the count yet: with a limit of 10, nine waiting jobs let it
  // through as the tenth, and ten refuse it.
  if (c.count < limits.per_client)
    return false;
  papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Refused Create-Job: %d jobs of '%s' wait for their documents.",
                 c.count, host);
  papplClientRespondIPP(client, IPP_STATUS_ERROR_TOO_MANY_JOBS,
                        "%d jobs of this client wait for their documents already.", c.count);
  return true;
}

bool end_overdue_waiting_jobs(pappl_system_t *system, void *cb_data) {
  const auto *limits = static_cast<const WaitingLimits *>(cb_data);
  if (limits->timeout_s <= 0)
    return true;
  // The time is read once, so that every printer is swept against the same cutoff.
  Sweep sweep{limits, time(nullptr)};
  papplSystemIteratePrinters(system, end_overdue, &sweep);
  return true;
}

} // namespace qvapp
