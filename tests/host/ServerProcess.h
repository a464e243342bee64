#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rtl/UniqueFd.h"
#include "tests/support/ScratchFolder.h"

namespace host_testing {

// How the program is started, beyond its settings.
struct ProgramRun {
  std::vector<std::string> arguments{};
  // Added to this process's environment (without the display variables), each in place of an inherited
  // variable of its name; a name without "=" only removes that variable.
  std::vector<std::string> environment{};
  // A user to run the program as (the tests run as root; otherwise it runs as the tests' user).
  std::optional<std::string> user{};
  // A terminal device to open as the program's standard input, which makes it the program's controlling
  // terminal; otherwise the program has none, like a service.
  std::optional<std::string> terminal{};
};

// The real program, run as a service runs it: copied into a folder of its own with the INI file beside it,
// no display in its environment, no controlling terminal (a session of its own), standard error (the
// journal) and standard output into files of their own. Killed and reaped at the latest when this object
// goes.
class ServerProcess {
 public:
  // `ini` is written beside the copy as Jokusou.ini (none at all when nothing is given); `environment` is
  // added to this process's environment without the display variables.
  ServerProcess(const std::string& name, const std::string& ini, std::vector<std::string> environment = {});
  ServerProcess(const std::string& name, const std::optional<std::string>& ini, ProgramRun run);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::filesystem::path& Folder() const { return folder_.Path(); }
  // Everything the program has written to standard error (its journal) so far.
  std::string Output() const;
  // Everything the program has written to standard output so far.
  std::string StandardOutput() const;
  // The output's lines, without their line ends.
  std::vector<std::string> OutputLines() const;

  // True when `port` answers an echo request within `bound`.
  bool AnswersWithin(std::uint16_t port, std::chrono::seconds bound) const;
  void Signal(int signal) const;
  // Waits for the end; the status as waitpid gives it, or -1 when it has not ended within `bound` (it is then
  // killed).
  int WaitForExit(std::chrono::seconds bound = std::chrono::seconds(45));

 private:
  testing_support::ScratchFolder folder_;  // the program, its settings and its output
  pid_t pid_ = -1;
};

// The text of a "Jokusou.ini" for the shared test cluster: both servers at 127.0.0.1, its login role, and
// `password` (the cluster's own unless given).
std::string ClusterIni(const std::string& woundDatabase, const std::string& patientDatabase,
                       const std::string& outputPath, const std::string& password = "");

// Journal lines without the warnings that a login with a password over plain TCP leaves, as each connection
// to the test cluster does, one for each database.
std::vector<std::string> WithoutPlainLoginWarnings(std::vector<std::string> lines);

// Holds port 8080 for the tests of this machine that run the real program, which listens on the port field's
// 8080: they wait for each other instead of failing. False from Acquired() when another program (not a test
// of ours) holds the port.
class Port8080 {
 public:
  Port8080();
  ~Port8080();
  Port8080(const Port8080&) = delete;
  Port8080& operator=(const Port8080&) = delete;
  bool Free() const { return free_; }

 private:
  rtl::UniqueFd lock_;
  bool free_ = false;
};

}  // namespace host_testing
