// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The server's domain socket: where the program's own sub-commands find it, and who may
// connect to it.
#ifndef QV_LOCAL_SOCKET_H
#define QV_LOCAL_SOCKET_H

#include <pappl/pappl.h>

#include <string>
#include <sys/types.h>

namespace qvapp {

// Listens on the socket the sub-commands look for: in SNAP_COMMON for root and for the
// directory's owner (the package's service), else in the temporary directory under the
// user's id. A socket a server answers on already is left to it. The socket is 0770 with
// `admin_gid` as its group when the server may give it that group, else 0700.
// False with the reason in `why`.
bool listen_locally(pappl_system_t *system, const char *program, gid_t admin_gid, std::string &why);

} // namespace qvapp

#endif
