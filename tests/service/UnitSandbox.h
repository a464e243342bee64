#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/service/ServiceUnit.h"

namespace service_testing {

// What a test puts in place of what only an installed package on a machine run by systemd has.
struct SandboxSite {
  std::string user;  // for User= and Group= ("bedsore" on a server): an unprivileged user here
  // For SupplementaryGroups=: the group standing in for each that the unit names ("bedsore-operators").
  std::map<std::string, std::string> groups;
  std::filesystem::path writable;  // for ReadWritePaths=: the picture root, as a drop-in would name it
  std::filesystem::path program;   // for ExecStart=
  std::filesystem::path launcher;  // tests/sandbox/ServiceSandbox.cpp's program; must be among `visible`
  std::filesystem::path callList;  // where the allowed system calls are written; must be among `visible`
  // The test's own files and folders, shown read-only: they lie under /tmp, which PrivateTmp= hides (the
  // program and its settings, the notification socket, a database's socket folder). Folders that hold them
  // and are not shown themselves would be root's alone inside, so name the outermost.
  std::vector<std::filesystem::path> visible;
  // What systemd would add to the environment (NOTIFY_SOCKET=...) and what the test needs (PGPORT=...).
  std::vector<std::string> environment;
};

// The command line that runs the site's program, or with `probe` the launcher's own checks, under every
// restriction of the unit's [Service] section that can be set up without systemd: bubblewrap for the file
// system's view and the namespaces, then tests/sandbox/ServiceSandbox.cpp for the user, the privileges, the
// limits and the seccomp filters. Throws std::runtime_error for a directive that it does not know how to
// reproduce or to leave to systemd, so that a new line in the unit is never silently untested. bubblewrap
// writes the program's process number to `infoFd` (--info-fd).
std::vector<std::string> SandboxCommand(const std::vector<Directive>& unit, const SandboxSite& site,
                                        bool probe, int infoFd);

}  // namespace service_testing
