/*
 * Finds who listens on a TCP port by reading the kernel's socket tables under /proc, then matches
 * each listening socket's inode to a process by scanning every process's descriptor links, and
 * words a Japanese message from what it finds. OthersListeningOn first drops the sockets this
 * process holds, so only other listeners are reported. For a holder it can see, the holder's
 * control group decides whether it runs as this program's system unit, and its comm name whether
 * it is another copy of this program. Otherwise a process of that unit with the listener's
 * effective user is taken for the holder, and failing that only the listener's user is named.
 */
#include "http/PortHolder.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace http {

namespace {

// One listening socket: its owner's uid from the table, and its inode kept as text because it is
// only compared with descriptor link targets.
struct Listener {
  uid_t uid = 0;
  std::string inode;
};

// The listening sockets on `port` that the kernel's tables show (every user's, IPv4 and IPv6).
std::vector<Listener> ListenersOn(std::uint16_t port) {
  std::vector<Listener> found;
  char wantedPort[8];
  // The tables end the local address with a colon and four upper-case hex digits of the port; port
  // 8080 gives ":1F90", matched at the end of the field so that IPv4 and IPv6 address lengths do
  // not matter.
  std::snprintf(wantedPort, sizeof wantedPort, ":%04X", unsigned(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      // The fields follow the table's columns: the uid is the eighth and the inode the tenth, and
      // a line with fewer fields is skipped.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      if (state != "0A" || !local.ends_with(wantedPort)) continue;  // 0A: listening
      found.push_back({uid_t(std::stoul(uid)), inode});
    }
  }
  return found;
}

std::vector<pid_t> Processes() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are process folders, so entries such as "self" are left out.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(pid_t(std::stol(name)));
  }
  return pids;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The process that holds the socket `inode`, among those whose descriptors this process may read.
std::optional<pid_t> HolderOf(const std::string& inode, const std::vector<pid_t>& pids) {
  // A socket descriptor links to "socket:[inode]". A process whose fd folder cannot be listed
  // (another user's, unless this one is root) gives no entries through the error code and is
  // passed over.
  const std::string wanted = "socket:[" + inode + "]";
  for (const pid_t pid : pids) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(entry.path(), linkError).string() == wanted) return pid;
    }
  }
  return std::nullopt;
}

// The system unit a process runs in ("x.service" of /system.slice/), from its control group; empty when none.
std::string SystemUnitOf(pid_t pid) {
  std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(groups, line);) {
    // A cgroup line reads "hierarchy:controllers:path"; "0::/system.slice/x.service" gives where
    // "/system.slice/x.service" and unit "x.service", while a nested group such as "x.service/sub"
    // is rejected by the check for a further slash.
    const auto path = line.find(":/");
    if (path == std::string::npos) continue;
    const std::string where = line.substr(path + 1);
    if (!where.starts_with("/system.slice/")) continue;
    const std::string unit = where.substr(where.find('/', 1) + 1);
    if (unit.ends_with(".service") && unit.find('/') == std::string::npos) return unit;
  }
  return {};
}

std::optional<uid_t> EffectiveUserOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    // The Uid line lists the real id first and the effective id second; the effective one is
    // returned.
    if (ids >> real >> effective) return uid_t(effective);
  }
  return std::nullopt;
}

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* user = nullptr;
  ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user);
  // When there is no entry for the uid or the lookup fails, user stays null and the number is
  // shown instead.
  return user ? user->pw_name : "uid " + std::to_string(uid);
}

std::string ThisProgramsName() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).filename().string();
}

std::string UnitAdvice(const std::string& unit, std::uint16_t port) {
  const std::string name = unit.substr(0, unit.size() - std::string_view(".service").size());
  return "サービスは既にシステムのユニット " + unit + " として動いていて、ポート " + std::to_string(port) +
         " で待ち受けています。止めるには sudo systemctl stop " + name +
         " を実行するか、別のポートを使ってください。";
}

// Without this process's own listener, made a moment ago on the other family's address.
std::vector<Listener> OthersListeningOn(std::uint16_t port) {
  std::vector<Listener> listeners = ListenersOn(port);
  std::error_code error;
  // Each of this process's descriptor links is compared with every listener, and the listeners it
  // matches are removed.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    std::erase_if(listeners,
                  [&](const Listener& listener) { return target == "socket:[" + listener.inode + "]"; });
  }
  return listeners;
}

}  // namespace

std::string PortHolderText(std::uint16_t port) {
  const std::vector<Listener> listeners = OthersListeningOn(port);
  if (listeners.empty()) return {};
  const std::string program = ThisProgramsName();
  const std::string ownUnit = program + ".service";
  const std::vector<pid_t> pids = Processes();
  for (const Listener& listener : listeners) {
    const std::optional<pid_t> holder = HolderOf(listener.inode, pids);
    // A listener whose holder cannot be seen is left for the loop after this one.
    if (!holder) continue;
    const std::string unit = SystemUnitOf(*holder);
    // The first holder found decides the message; no later listener is looked at.
    if (unit == ownUnit) return UnitAdvice(unit, port);
    const std::string name = ReadFirstLine("/proc/" + std::to_string(*holder) + "/comm");
    const std::string who = " (pid " + std::to_string(*holder) + ", ユーザー " + UserName(listener.uid) + ")";
    if (name == program.substr(0, 15))  // the kernel keeps 15 bytes of a process's name
      return "別の " + program + who +
             " が既にこのポートで待ち受けています。そちらを終了するか、別のポートを"
             "使ってください。";
    return "ポートを使っているのはプログラム " + name + who +
           (unit.empty() ? std::string() : ", システムのユニット " + unit) + " です。";
  }
  // A holder of another user is not shown; a process of this program's unit with the listener's user is
  // taken for it.
  for (const Listener& listener : listeners)
    for (const pid_t pid : pids)
      if (SystemUnitOf(pid) == ownUnit && EffectiveUserOf(pid) == listener.uid)
        return UnitAdvice(ownUnit, port);
  // Only the owner of the first listener remains to be named.
  return "ポートを使っているのはユーザー " + UserName(listeners.front().uid) + " のプログラムです。";
}

}  // namespace http
