// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The state file saved whole or not at all: PAPPL writes a temporary file beside it (and
// says whether every byte reached it), which is synced, renamed over the state, and the
// folder synced, so that after a crash the state is the old one or the new one.
#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace qvapp {

namespace {

std::string reason(const char *what, const std::string &path, int error) {
  return std::string(what) + " \"" + path + "\": " + std::strerror(error);
}

} // namespace

void StateFile::set_path(std::string path) {
  path_ = std::move(path);
  const size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  temp_ = folder_ + "/." + name + ".new";
}

bool StateFile::lock(std::string &error) {
  const std::string lock_path = path_ + ".lock";
  qv::UniqueFd fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd && (errno == EACCES || errno == EROFS))
    fd.reset(open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = reason("cannot open the state lock", lock_path, errno);
    return false;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "another server uses the state file \"" + path_ + "\" (it holds \"" + lock_path + "\")"
                                 : reason("cannot lock", lock_path, errno);
    return false;
  }
  lock_fd_ = std::move(fd);
  return true;
}

bool StateFile::write_durably(pappl_system_t *system, std::string &failure) {
  // PAPPL logs why its own part failed.
  if (!papplSystemSaveState(system, temp_.c_str())) {
    unlink(temp_.c_str());
    failure = "\"" + temp_ + "\" could not be written whole (the log says why)";
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "State not saved, \"%s\" keeps the previous one.", path_.c_str());
    return false;
  }
  // reason() takes errno before anything can change it: its other arguments need no
  // allocation.
  if (qv::UniqueFd file(open(temp_.c_str(), O_RDONLY | O_CLOEXEC)); !file)
    failure = reason("cannot open", temp_, errno);
  else if (fsync(file.get()) != 0)
    failure = reason("cannot sync", temp_, errno);
  else if (close(file.release()) != 0)
    failure = reason("cannot close", temp_, errno);
  else if (rename(temp_.c_str(), path_.c_str()) != 0)
    failure = reason("cannot rename the new state to", path_, errno);
  if (!failure.empty()) {
    unlink(temp_.c_str());
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "State not saved, \"%s\" keeps the previous one: %s", path_.c_str(),
             failure.c_str());
    return false;
  }
  // The rename is durable once the folder is: until then a crash may bring back the old
  // state, which is whole too.
  if (qv::UniqueFd folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      !folder || fsync(folder.get()) != 0) {
    failure = reason("cannot sync the state's folder", folder_, errno);
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "State saved but not yet durable: %s", failure.c_str());
    return false;
  }
  return true;
}

bool StateFile::save(pappl_system_t *system) {
  std::uint64_t ticket = 0;
  {
    const std::lock_guard guard(ticket_mutex_);
    ticket = ++requested_;
  }
  const std::lock_guard saving(save_mutex_);
  std::uint64_t covers = 0;
  {
    const std::lock_guard guard(ticket_mutex_);
    // A save that began after this call was made holds every change made before it.
    if (completed_ >= ticket)
      return last_ok_;
    covers = requested_;
  }
  std::string failure;
  const bool ok = write_durably(system, failure);
  const std::lock_guard guard(ticket_mutex_);
  completed_ = covers;
  last_ok_ = ok;
  failed_ = !ok;
  last_error_ = failure;
  return ok;
}

bool StateFile::behind() const {
  const std::lock_guard guard(ticket_mutex_);
  return failed_;
}

std::string StateFile::last_error() const {
  const std::lock_guard guard(ticket_mutex_);
  return last_error_;
}

bool StateFile::folder_writable(std::string &why) const {
  const std::string probe = folder_ + "/." + path_.substr(path_.rfind('/') + 1) + ".probe";
  qv::UniqueFd fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    why = reason("cannot write in the state's folder", folder_, errno);
    return false;
  }
  unlink(probe.c_str());
  return true;
}

bool save_state(pappl_system_t *system, void *data) { return static_cast<StateFile *>(data)->save(system); }

bool retry_state_save(pappl_system_t *system, void *data) {
  auto *state = static_cast<StateFile *>(data);
  if (state->behind() && state->save(system))
    papplLog(system, PAPPL_LOGLEVEL_INFO, "State saved to \"%s\" again.", state->path().c_str());
  return true;
}

bool refuse_unsaved_administration(pappl_client_t *client, void *data) {
  switch (papplClientGetOperation(client)) {
  case IPP_OP_CREATE_PRINTER:
  case IPP_OP_DELETE_PRINTER:
  case IPP_OP_SET_PRINTER_ATTRIBUTES:
  case IPP_OP_SET_SYSTEM_ATTRIBUTES:
  case IPP_OP_HOLD_NEW_JOBS:
  case IPP_OP_RELEASE_HELD_NEW_JOBS:
    break;
  default:
    return false;
  }
  // Who may not administer is refused by PAPPL as ever: neither a save nor the reason
  // reaches a client that is not an administrator.
  if (papplClientIsAuthorized(client) != HTTP_STATUS_CONTINUE)
    return false;
  auto *state = static_cast<StateFile *>(data);
  std::string why;
  // A folder that can be written again lets the state catch up before the change.
  if (state->folder_writable(why) && (!state->behind() || state->save(papplClientGetSystem(client))))
    return false;
  if (why.empty())
    why = state->last_error();
  papplClientRespondIPP(client, IPP_STATUS_ERROR_INTERNAL, "The change could not be saved: %s.", why.c_str());
  return true;
}

} // namespace qvapp
