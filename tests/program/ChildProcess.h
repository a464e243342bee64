#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace program_testing {

// This process's environment with some variables replaced or removed (an empty value removes).
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes);

// A program started by a test, killed when the test leaves it running. Its output goes to `outputPath`; it
// inherits every descriptor not marked close-on-exec.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               const std::string& outputPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The wait status once the program has ended within `bound`; nothing while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds bound);
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace program_testing
