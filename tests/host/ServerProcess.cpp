/*
 * Starts the real bedsore-server program as a child for host tests and lets tests read its output,
 * poll a port, signal it and wait for it. The constructor copies the program into a scratch folder
 * with an optional Jokusou.ini beside it, builds the environment and arguments, and spawns it in a
 * session of its own with standard output and standard error going to files there. The readers
 * open those files again on each call. pid_ ties the methods together: WaitForExit sets it to -1
 * once it reaps the child, and the destructor kills and reaps only while it is positive.
 */
#include "tests/host/ServerProcess.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rtl/IniFile.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

extern char** environ;

namespace host_testing {

namespace fs = std::filesystem;

ServerProcess::ServerProcess(const std::string& name, const std::string& ini,
                             std::vector<std::string> environment)
    : ServerProcess(name, std::optional<std::string>(ini),
                    ProgramRun{.environment = std::move(environment)}) {}

ServerProcess::ServerProcess(const std::string& name, const std::optional<std::string>& ini, ProgramRun run)
    : folder_(name) {
  const fs::path program = fs::path(rtl::ExecutableFolder()) / "bedsore-server";
  if (!fs::exists(program)) throw std::runtime_error("no program at " + program.string());
  // copy_file with default options throws if the folder already holds a file of that name.
  fs::copy_file(program, folder_ / "bedsore-server");
  if (ini) testing_support::IniText().Append(*ini).WriteTo(folder_ / "Jokusou.ini");

  std::vector<std::string> environment;
  // A name is the text before the first '='; an entry without '=' is its name as a whole, so
  // {"LANG=C", "TZ"} passes LANG=C on and drops the inherited LANG and TZ.
  auto nameOf = [](const std::string& variable) { return variable.substr(0, variable.find('=')); };
  for (const std::string& variable : run.environment)
    if (variable.find('=') != std::string::npos) environment.push_back(variable);
  // Inherited variables follow the given ones, minus the display variables and NOTIFY_SOCKET and
  // WATCHDOG_*, so the child finds neither a display nor the notification settings of the process
  // running the tests.
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    if (variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=") ||
        variable.starts_with("QT_QPA_PLATFORM=") || variable.starts_with("NOTIFY_SOCKET=") ||
        variable.starts_with("WATCHDOG_"))
      continue;
    if (std::any_of(run.environment.begin(), run.environment.end(),
                    [&](const std::string& given) { return nameOf(given) == nameOf(variable); }))
      continue;
    environment.push_back(variable);
  }
  // envp and argv point into the strings of environment and arguments, which must stay unchanged
  // until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::vector<std::string> arguments;
  // The user applies only when running as root; otherwise run.user is ignored. setpriv then runs
  // the program, so argv[0], the path that is spawned, is setpriv.
  if (run.user && ::geteuid() == 0) {
    const passwd* user = ::getpwnam(run.user->c_str());
    if (!user) throw std::runtime_error("no user " + *run.user);
    arguments = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->pw_uid),
                 "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--"};
  }
  arguments.push_back((folder_ / "bedsore-server").string());
  arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The journal on standard error goes to output.txt, which Output reads; standard output goes to
  // stdout.txt. Both are truncated on each start.
  const std::string errors = (folder_ / "output.txt").string();
  const std::string output = (folder_ / "stdout.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The session comes first, so that a terminal opened afterwards becomes the controlling one.
  if (run.terminal)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, run.terminal->c_str(), O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // A throwing constructor runs no destructor, so a failed start leaves no child to kill.
  if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
}

// After WaitForExit has reaped the child, pid_ is -1, so a pid the system may have reused is not
// signalled.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::Output() const {
  std::ifstream file(folder_ / "output.txt", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string ServerProcess::StandardOutput() const {
  std::ifstream file(folder_ / "stdout.txt", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> ServerProcess::OutputLines() const {
  std::vector<std::string> lines;
  std::istringstream text(Output());
  // Splits on '\n' only: a last line without one is still returned, and a '\r' stays in its line.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool ServerProcess::AnswersWithin(std::uint16_t port, std::chrono::seconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (Answers(port)) return true;
    // A nonzero result means the child has ended and is reaped here, or cannot be waited for;
    // either way the port will not start answering.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ServerProcess::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

int ServerProcess::WaitForExit(std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // On timeout pid_ stays set, so the destructor still kills and reaps the child.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string ClusterIni(const std::string& woundDatabase, const std::string& patientDatabase,
                       const std::string& outputPath, const std::string& password) {
  return testing_support::ClusterDatabaseIni(woundDatabase, patientDatabase, "127.0.0.1", password)
      .Set("Picture", "OutputPath", outputPath)
      .Text();
}

std::vector<std::string> WithoutPlainLoginWarnings(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& line) {
    return line.starts_with("<4>暗号化されていない接続でパスワードを使ってデータベースにログインしました: ");
  });
  return lines;
}

Port8080::Port8080() {
  // O_CLOEXEC keeps this descriptor out of programs spawned later, which would otherwise go on
  // holding the flock after this object has gone. If the open fails, lock_ is empty and the wait
  // is skipped.
  lock_.Reset(::open("/tmp/bedsore-tests-port-8080.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // Another test's program ends within a minute or two; after that, go on and find the port taken.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (lock_ && ::flock(lock_.Get(), LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Checked whether or not the lock was got, so a holder outside these tests still leaves Free()
  // false.
  free_ = PortTaker(8080).Bound();
}

Port8080::~Port8080() = default;

}  // namespace host_testing
