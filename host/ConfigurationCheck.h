#pragma once

#include <ostream>
#include <string>

namespace host {

// The administrator's check of a configuration (--check-config), without serving anything: the settings
// file (readable, UTF-8, every section and key known), the ports it names, a connection and SELECT 1 to each
// database with the settings' login, and a probe file written and removed in the picture root. One line per
// item on `out`, "OK" or "NG" with the cause ("WARN" for a name the program does not know); the password is
// never shown. Returns the exit status: 0 when every item passed, 1 otherwise.
int CheckConfiguration(const std::string& iniPath, std::ostream& out);

}  // namespace host
