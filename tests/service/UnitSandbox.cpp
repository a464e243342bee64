#include "tests/service/UnitSandbox.h"

#include <pwd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace service_testing {

namespace {

namespace fs = std::filesystem;

void Expect(const Directive& directive, const std::string& value) {
  if (directive.value != value)
    throw std::runtime_error("the sandbox reproduces " + directive.key + "=" + value + ", not " +
                             directive.key + "=" + directive.value);
}

std::string Joined(const std::string& words, char separator) {
  std::istringstream stream(words);
  std::string joined;
  for (std::string word; stream >> word;) joined += (joined.empty() ? "" : std::string(1, separator)) + word;
  return joined;
}

}  // namespace

std::vector<std::string> SandboxCommand(const std::vector<Directive>& unit, const SandboxSite& site,
                                        bool probe, int infoFd) {
  std::vector<std::string> bubblewrap = {"bwrap", "--die-with-parent", "--info-fd", std::to_string(infoFd),
                                         "--clearenv"};
  std::vector<std::string> launcher = {site.launcher.string()};
  std::vector<std::string> environment;
  std::vector<std::string> filterLines;
  std::vector<std::string> procOptions;
  bool readOnlyRoot = false;
  // Over the read-only root: first what hides the machine's own (/tmp, /dev, the home folders), then what is
  // shown through it.
  std::vector<std::string> hiding;
  std::vector<std::string> showing;
  auto hide = [&](std::initializer_list<std::string> arguments) { hiding.insert(hiding.end(), arguments); };

  // Each directive of the unit, and what stands for it here. Left to systemd: starting, stopping and
  // restarting, which need systemd as the first process; the readiness notice is tested through
  // NOTIFY_SOCKET all the same.
  const std::map<std::string, std::function<void(const Directive&)>> reproduce = {
      {"Type", [](const Directive& d) { Expect(d, "notify"); }},
      {"NotifyAccess", [](const Directive&) {}},
      {"Restart", [](const Directive&) {}},
      {"RestartSec", [](const Directive&) {}},
      {"WatchdogSec", [](const Directive&) {}},
      {"TimeoutStopSec", [](const Directive&) {}},
      {"User",
       [&](const Directive&) {
         launcher.insert(launcher.end(), {"--user", site.user});
       }},
      {"SupplementaryGroups",
       [&](const Directive& d) {
         std::istringstream names(d.value);
         for (std::string name; names >> name;) {
           const auto standIn = site.groups.find(name);
           if (standIn == site.groups.end())
             throw std::runtime_error("the site has no group in place of " + name);
           launcher.insert(launcher.end(), {"--supplementary-group", standIn->second});
         }
       }},
      {"Group",
       [&](const Directive& d) {
         const auto user =
             std::find_if(unit.begin(), unit.end(), [](const Directive& u) { return u.key == "User"; });
         if (user == unit.end() || user->value != d.value)
           throw std::runtime_error("the sandbox runs the user's own group; Group= names another");
       }},
      {"Environment", [&](const Directive& d) { environment.push_back(d.value); }},
      {"ExecStart", [](const Directive&) {}},
      {"LimitNOFILE",
       [&](const Directive& d) {
         launcher.insert(launcher.end(), {"--limit", "nofile=" + d.value});
       }},
      {"LimitCORE",
       [&](const Directive& d) {
         launcher.insert(launcher.end(), {"--limit", "core=" + d.value});
       }},
      {"UMask",
       [&](const Directive& d) {
         launcher.insert(launcher.end(), {"--umask", d.value});
       }},
      // The file system: read-only but for the picture root, no home folders, a /tmp and a /dev of its own.
      {"ProtectSystem",
       [&](const Directive& d) {
         Expect(d, "strict");
         readOnlyRoot = true;
       }},
      {"StateDirectory", [](const Directive&) {}},  // made by systemd; the picture root stands in for it
      {"StateDirectoryMode", [](const Directive&) {}},
      {"ReadWritePaths",
       [&](const Directive&) {
         showing.insert(showing.end(), {"--bind", site.writable.string(), site.writable.string()});
       }},
      {"ProtectHome",
       [&](const Directive& d) {
         Expect(d, "yes");
         for (const char* home : {"/home", "/root", "/run/user"})
           if (fs::exists(home)) hide({"--tmpfs", home});
       }},
      {"PrivateTmp",
       [&](const Directive& d) {
         Expect(d, "yes");
         hide({"--tmpfs", "/tmp", "--tmpfs", "/var/tmp"});
       }},
      {"PrivateDevices",
       [&](const Directive& d) {
         Expect(d, "yes");
         hide({"--dev", "/dev"});
       }},
      // bubblewrap's mounts are in a namespace of their own, which nothing outside sees.
      {"PrivateMounts", [](const Directive& d) { Expect(d, "yes"); }},
      {"PrivateUsers",
       [&](const Directive& d) {
         Expect(d, "yes");
         launcher.push_back("--private-users");
       }},
      {"ProtectProc", [&](const Directive& d) { procOptions.push_back("hidepid=" + d.value); }},
      {"ProcSubset", [&](const Directive& d) { procOptions.push_back("subset=" + d.value); }},
      // /proc/sys, /sys and the control groups are read-only with the whole root; the kernel's modules, logs
      // and clock are out of reach without a capability and without the calls (@module, syslog, @clock)
      // that the system-call filter leaves out; /dev has no kmsg nor rtc.
      {"ProtectKernelTunables", [](const Directive& d) { Expect(d, "yes"); }},
      {"ProtectKernelModules", [](const Directive& d) { Expect(d, "yes"); }},
      {"ProtectKernelLogs", [](const Directive& d) { Expect(d, "yes"); }},
      {"ProtectControlGroups", [](const Directive& d) { Expect(d, "yes"); }},
      {"ProtectClock", [](const Directive& d) { Expect(d, "yes"); }},
      {"ProtectHostname",
       [&](const Directive& d) {
         Expect(d, "yes");
         bubblewrap.push_back("--unshare-uts");
       }},
      // Inter-process objects of the service's own: gone with its namespace, as systemd removes them.
      {"RemoveIPC",
       [&](const Directive& d) {
         Expect(d, "yes");
         bubblewrap.push_back("--unshare-ipc");
       }},
      {"CapabilityBoundingSet",
       [&](const Directive& d) {
         Expect(d, "");
         launcher.push_back("--empty-bounding-set");
       }},
      {"NoNewPrivileges",
       [&](const Directive& d) {
         Expect(d, "yes");
         launcher.push_back("--no-new-privileges");
       }},
      {"RestrictSUIDSGID",
       [&](const Directive& d) {
         Expect(d, "yes");
         launcher.push_back("--restrict-suid-sgid");
       }},
      {"RestrictNamespaces",
       [&](const Directive& d) {
         Expect(d, "yes");
         launcher.push_back("--restrict-namespaces");
       }},
      {"RestrictRealtime",
       [&](const Directive& d) {
         Expect(d, "yes");
         launcher.push_back("--restrict-realtime");
       }},
      {"RestrictAddressFamilies",
       [&](const Directive& d) {
         launcher.insert(launcher.end(), {"--address-families", Joined(d.value, ',')});
       }},
      {"LockPersonality",
       [&](const Directive& d) {
         Expect(d, "yes");
         launcher.push_back("--lock-personality");
       }},
      {"MemoryDenyWriteExecute",
       [&](const Directive& d) {
         Expect(d, "yes");
         launcher.push_back("--deny-write-execute");
       }},
      // The launcher's filters admit the native architecture only.
      {"SystemCallArchitectures", [](const Directive& d) { Expect(d, "native"); }},
      {"SystemCallFilter", [&](const Directive& d) { filterLines.push_back(d.value); }},
      {"SystemCallErrorNumber",
       [&](const Directive& d) {
         launcher.insert(launcher.end(), {"--errno", d.value});
       }},
  };

  for (const Directive& directive : unit) {
    const auto handler = reproduce.find(directive.key);
    if (handler == reproduce.end())
      throw std::runtime_error("the sandbox does not know how to reproduce " + directive.key + "=");
    handler->second(directive);
  }

  if (!readOnlyRoot) throw std::runtime_error("the unit leaves the file system writable");
  bubblewrap.insert(bubblewrap.end(), {"--ro-bind", "/", "/"});
  bubblewrap.insert(bubblewrap.end(), hiding.begin(), hiding.end());
  // The writable path last: it may lie inside a folder shown read-only.
  for (const fs::path& path : site.visible) bubblewrap.insert(bubblewrap.end(), {"--ro-bind", path, path});
  bubblewrap.insert(bubblewrap.end(), showing.begin(), showing.end());

  if (!procOptions.empty()) {
    std::string options;
    for (const std::string& option : procOptions) options += (options.empty() ? "" : ",") + option;
    launcher.insert(launcher.end(), {"--proc", options});
  }
  if (!filterLines.empty()) {
    std::ofstream list(site.callList, std::ios::trunc);
    for (const std::string& call : AllowedSystemCalls(filterLines)) list << call << "\n";
    if (!list.flush()) throw std::runtime_error("cannot write " + site.callList.string());
    launcher.insert(launcher.end(), {"--syscalls", site.callList.string()});
  }

  // What systemd gives every service, then the unit's and the site's own.
  const passwd* user = ::getpwnam(site.user.c_str());
  if (!user) throw std::runtime_error("no user " + site.user);
  std::vector<std::string> variables = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        "LANG=C.UTF-8",
                                        "USER=" + site.user,
                                        "LOGNAME=" + site.user,
                                        std::string("HOME=") + user->pw_dir,
                                        std::string("SHELL=") + user->pw_shell};
  variables.insert(variables.end(), environment.begin(), environment.end());
  variables.insert(variables.end(), site.environment.begin(), site.environment.end());
  for (const std::string& variable : variables) {
    const auto equals = variable.find('=');
    bubblewrap.insert(bubblewrap.end(),
                      {"--setenv", variable.substr(0, equals), variable.substr(equals + 1)});
  }

  std::vector<std::string> command = bubblewrap;
  command.insert(command.end(), launcher.begin(), launcher.end());
  if (probe) {
    command.push_back("--probe");
  } else {
    command.insert(command.end(), {"--", site.program.string()});
  }
  return command;
}

}  // namespace service_testing
