#pragma once

#include <string>

namespace rtl {

// Why this process may not use `path` as `wanted` asks (access(2)'s R_OK, W_OK, X_OK), when the one thing
// missing is a group: the file or a folder on its way grants the use to its group, and the user is not in
// that group, or was added to it after this login began (the groups of a process are fixed at login). The
// text names the user, the group and the path that holds it back, and what to do: the administrator's one
// usermod line, then logging out and in again. Empty when the use is allowed, or is refused for another
// reason (no such file, a mode that gives the group nothing, a read-only file system).
std::string GroupMembershipHint(const std::string& path, int wanted);

}  // namespace rtl
