/*
 * Reads a unit's [Service] directives, runs commands while capturing their combined output, and
 * works out which system calls a SystemCallFilter= allows. AllowedSystemCalls gets systemd's group
 * table from SystemCallGroups, which runs `systemd-analyze syscall-filter` through RunCommand,
 * then expands each named group with Open.
 */
#include "tests/service/ServiceUnit.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace service_testing {

namespace {

// Strips only spaces and tabs, so "  @basic-io\t" gives "@basic-io"; a line of blanks gives "".
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// systemd's groups of system calls: "@name" and, under it, indented, its members (calls and other groups).
std::map<std::string, std::vector<std::string>> SystemCallGroups() {
  const CommandResult listing = RunCommand({"systemd-analyze", "syscall-filter"});
  if (listing.status != 0)
    throw std::runtime_error("systemd-analyze syscall-filter failed: " + listing.output);
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<std::string>* current = nullptr;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@")) {
      // Indexing creates the entry, so a group with no members still counts as known; a pointer
      // into a std::map stays valid as later groups are inserted.
      current = &groups[Trimmed(line)];
    } else if (line.starts_with(" ") && current) {
      const std::string member = Trimmed(line);
      if (!member.empty() && !member.starts_with("#")) current->push_back(member);
    } else {
      // Ends the current group, so stray indented lines are not added to the group before them.
      current = nullptr;  // the notes after the groups
    }
  }
  if (groups.empty()) throw std::runtime_error("systemd-analyze listed no groups: " + listing.output);
  return groups;
}

void Open(const std::string& name, const std::map<std::string, std::vector<std::string>>& groups,
          std::set<std::string>& calls) {
  // Names without "@" are single calls; groups are opened recursively, and the set drops calls
  // named twice.
  if (!name.starts_with("@")) {
    calls.insert(name);
    return;
  }
  const auto group = groups.find(name);
  if (group == groups.end()) throw std::runtime_error("systemd knows no group " + name);
  for (const std::string& member : group->second) Open(member, groups, calls);
}

}  // namespace

std::filesystem::path SourceUnit() {
  return std::filesystem::path(BEDSORE_SOURCE_DIR) / "packaging" / "bedsore-server.service";
}

std::vector<Directive> ServiceDirectives(const std::filesystem::path& unit) {
  std::ifstream file(unit);
  if (!file) throw std::runtime_error("cannot read " + unit.string());
  std::vector<Directive> directives;
  bool inService = false;
  for (std::string line; std::getline(file, line);) {
    line = Trimmed(line);
    if (line.empty() || line.starts_with("#") || line.starts_with(";")) continue;
    if (line.starts_with("[")) {
      // Any other header ends the [Service] section, so its lines are skipped until [Service]
      // comes again.
      inService = line == "[Service]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inService || equals == std::string::npos) continue;
    // An empty value is kept: "CapabilityBoundingSet=" gives key "CapabilityBoundingSet" and value
    // "".
    directives.push_back({Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1))});
  }
  return directives;
}

CommandResult RunCommand(const std::vector<std::string>& arguments) {
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the executed program, and dup2 still gives it fds 1 and 2, so
  // the parent's read sees end-of-file once that writer exits.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  ::close(pipeFds[1]);
  CommandResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, std::size_t(n));
  }
  ::close(pipeFds[0]);
  // The status stays -1 if waitpid fails with anything but EINTR; otherwise it is the raw wait
  // status.
  while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::set<std::string> AllowedSystemCalls(const std::vector<std::string>& filterLines) {
  // A filter starting with "~" is a deny list, which a set of allowed calls cannot express.
  if (filterLines.empty() || filterLines.front().starts_with("~"))
    throw std::runtime_error("the filter does not begin with a list of what is allowed");
  const auto groups = SystemCallGroups();
  std::set<std::string> allowed;
  for (const std::string& line : filterLines) {
    const bool takeAway = line.starts_with("~");
    std::set<std::string> named;
    // Lines apply in order: "@system-service" then "~@privileged" leaves the first group's calls
    // minus the second's.
    for (const std::string& word : Words(takeAway ? line.substr(1) : line)) Open(word, groups, named);
    for (const std::string& call : named) {
      if (takeAway) {
        allowed.erase(call);
      } else {
        allowed.insert(call);
      }
    }
  }
  return allowed;
}

}  // namespace service_testing
