// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The server's domain socket, chosen and set up by the application: PAPPL's main loop adds
// none of its own once the system has one (libcups would make it 0777, and for a user of
// its own in the shared temporary directory).
#include "local_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "unique_fd.h"

namespace qvapp {
namespace {

// The path _papplMainloopConnect tries for this user: SNAP_COMMON is root's place, and
// the place of a server that runs as the directory's owner.
std::string socket_path(const char *program, std::string &why) {
  const char *dir = std::getenv("SNAP_COMMON");
  if (dir != nullptr && *dir == '/') {
    if (getuid() == 0) {
      if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        why = std::string("cannot make \"") + dir + "\": " + std::strerror(errno);
        return "";
      }
      return std::string(dir) + "/" + program + ".sock";
    }
    struct stat info {};
    if (stat(dir, &info) == 0 && info.st_uid == geteuid())
      return std::string(dir) + "/" + program + ".sock";
  }
  return std::string(papplGetTempDir()) + "/" + program + std::to_string(getuid()) + ".sock";
}

bool answers(const std::string &path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path)
    return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const qv::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
}

} // namespace

bool listen_locally(pappl_system_t *system, const char *program, gid_t admin_gid, std::string &why) {
  const std::string path = socket_path(program, why);
  if (path.empty())
    return false;
  // Listening would take the name from under a running server (libcups removes the file
  // first): its clients would reach this one from then on.
  if (answers(path)) {
    why = "Another server is already running on '" + path + "'.";
    return false;
  }
  if (!papplSystemAddListeners(system, path.c_str())) {
    why = "cannot listen on \"" + path + "\"";
    return false;
  }
  // The admin group's when the socket is made in a directory of that group with the
  // set-group-ID bit (the package's), or when the server may give it the group.
  mode_t mode = 0700;
  struct stat info {};
  if (admin_gid != static_cast<gid_t>(-1) && stat(path.c_str(), &info) == 0 &&
      (info.st_gid == admin_gid || chown(path.c_str(), static_cast<uid_t>(-1), admin_gid) == 0))
    mode = 0770;
  if (chmod(path.c_str(), mode) != 0) {
    why = "cannot set the permissions of \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  papplLog(system, PAPPL_LOGLEVEL_INFO, "Domain socket '%s' is %04o.", path.c_str(), static_cast<unsigned>(mode));
  return true;
}

} // namespace qvapp
