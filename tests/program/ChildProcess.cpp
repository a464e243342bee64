/*
 * Starts a program with posix_spawn, with stdin from /dev/null and both stdout and stderr written
 * into one file, in a process group of its own. The wait status is kept once seen, so the
 * destructor kills the whole group and reaps it only while the child has not been reaped yet.
 * EnvironmentWith builds the envp list handed to the constructor.
 */
#include "tests/program/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace program_testing {

// A variable is dropped when it begins with "name=" for any change, then each change with a value
// is appended at the end; for example {"PGPORT", ""} only removes PGPORT, while {"DISPLAY", ":5"}
// replaces it with DISPLAY=:5 as the last entry.
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    bool replaced = false;
    for (const auto& [name, value] : changes) replaced = replaced || variable.starts_with(name + "=");
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) variables.push_back(name + "=" + value);
  return variables;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::string& outputPath) {
  // posix_spawn takes arrays of char*, so these copies supply mutable pointers that stay valid
  // until the spawn returns.
  std::vector<std::string> argumentCopies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentCopies = environment;
  std::vector<char*> envp;
  for (std::string& variable : environmentCopies) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // This dup2 runs after the open above, so stderr goes into the same file as stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Its own process group, so that nothing it starts outlives the test.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what kill(-pid_) in the destructor relies
  // on.
  posix_spawnattr_setpgroup(&attributes, 0);
  // posix_spawn does no PATH search: the first argument must be a path to the program.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Throwing from the constructor means the destructor never runs, so no signal goes to an unset
  // pid.
  if (spawned != 0) throw std::runtime_error("cannot start " + arguments.front());
}

ChildProcess::~ChildProcess() {
  // After WaitForExit has reaped the child its pid may belong to another process, so it is not
  // signalled then.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!status_) {
    int status = 0;
    // Polls every 20 ms without blocking; once status_ is set, later calls return it at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::Signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

}  // namespace program_testing
