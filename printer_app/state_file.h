// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The server's state file kept whole across crashes: saved through a temporary file that
// is synced and renamed over it, locked for the server's life, and administration refused
// while its folder cannot be written.
#ifndef QV_STATE_FILE_H
#define QV_STATE_FILE_H

#include <pappl/pappl.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "unique_fd.h"

namespace qvapp {

class StateFile {
public:
  // path: the state file; its folder holds the temporary file and the lock beside it.
  void set_path(std::string path);
  const std::string &path() const { return path_; }
  const std::string &folder() const { return folder_; }

  // Takes the lock "<path>.lock" (created when missing) for as long as this object lives,
  // so that a second server on the same state refuses to start. False with the reason
  // (another server holds it, or the lock cannot be had) in error.
  bool lock(std::string &error);

  // Writes PAPPL's state to "<folder>/.<name>.new", syncs it, renames it over the state
  // and syncs the folder; on any failure the previous state stays whole, the failure is
  // logged with its reason and false comes back. Safe from any thread: a call waits for
  // a save that began after it was made, or makes one.
  bool save(pappl_system_t *system);

  // True when the last save failed: the timer then tries again. last_error: why.
  bool behind() const;
  std::string last_error() const;

  // Whether a new file can be made in the state's folder now; the reason when not.
  bool folder_writable(std::string &reason) const;

private:
  bool write_durably(pappl_system_t *system, std::string &failure);

  std::string path_, folder_, temp_;
  qv::UniqueFd lock_fd_;
  mutable std::mutex ticket_mutex_; // guards the counters, the results and last_error_
  std::uint64_t requested_ = 0, completed_ = 0;
  bool last_ok_ = true, failed_ = false;
  std::string last_error_;
  std::mutex save_mutex_; // one save at a time
};

// pappl_save_cb_t over a StateFile (data).
bool save_state(pappl_system_t *system, void *data);

// pappl_timer_cb_t over a StateFile (data): saves again when the last save failed, so the
// state catches up by itself once its folder can be written again.
bool retry_state_save(pappl_system_t *system, void *data);

// pappl_ipp_op_cb_t over a StateFile (data): answers an administrative request (adding,
// deleting or changing a printer or the system) itself, with the reason, while the
// state's folder cannot be written, and returns true then; false leaves the request to
// PAPPL.
bool refuse_unsaved_administration(pappl_client_t *client, void *data);

} // namespace qvapp

#endif
