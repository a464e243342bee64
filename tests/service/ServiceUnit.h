#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace service_testing {

// The unit as the package installs it, from the source tree.
std::filesystem::path SourceUnit();

// One line of a unit's [Service] section. A directive given on several lines (SystemCallFilter=) comes once
// for each.
struct Directive {
  std::string key;
  std::string value;
};
std::vector<Directive> ServiceDirectives(const std::filesystem::path& unit);

// What a command wrote to its standard output and error, and how it ended (the status as waitpid gives it).
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::vector<std::string>& arguments);

// The system calls that a SystemCallFilter= of these lines allows, as systemd reads them: the first line's
// groups and names are the list, later lines add to it, or take away with "~"; groups within groups are
// opened. systemd's own tables come from `systemd-analyze syscall-filter`.
std::set<std::string> AllowedSystemCalls(const std::vector<std::string>& filterLines);

}  // namespace service_testing
