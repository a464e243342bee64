#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/Version.h"
#include "rtl/IniFile.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The environment of this process without a display, so that the program has to choose its platform itself.
std::vector<std::string> EnvironmentWithoutDisplay() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    if (variable.starts_with("DISPLAY=") || variable.starts_with("WAYLAND_DISPLAY=") ||
        variable.starts_with("QT_QPA_PLATFORM="))
      continue;
    variables.push_back(variable);
  }
  return variables;
}

// Waits for the child's end; false when it has not ended within a generous bound (then it is killed).
bool WaitForExit(pid_t pid, int& status) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < bound) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// The real program, started through a link from another folder, as a service would start it: no display, the
// settings beside its real path, the port 8080 of its port field, and SIGTERM to end it.
TEST(ServerProcess, ServesFromTheSettingsBesideItsRealPathAndEndsCleanlyOnSigterm) {
  const fs::path program = fs::path(rtl::ExecutableFolder()) / "bedsore-server";
  ASSERT_TRUE(fs::exists(program)) << program;
  const host_testing::Port8080 port;
  if (!port.Free()) GTEST_SKIP() << "something else listens on port 8080";

  testing_support::CreateClinicalDatabases("wound_process", "patient_process");

  const testing_support::ScratchFolder scratch("ServerProcess");
  const fs::path& folder = scratch.Path();
  fs::create_directories(folder / "real");
  fs::create_directories(folder / "link");
  fs::copy_file(program, folder / "real" / "bedsore-server");
  testing_support::WriteDatabaseIni(folder / "real" / "Jokusou.ini", "wound_process", "patient_process");
  // Settings beside the link name databases that do not exist: they must not be the ones read.
  testing_support::WriteDatabaseIni(folder / "link" / "Jokusou.ini", "no_such_wound", "no_such_patient");
  fs::create_symlink(folder / "real" / "bedsore-server", folder / "link" / "bedsore-server");

  const std::string linkPath = (folder / "link" / "bedsore-server").string();
  const std::string outputPath = (folder / "output.txt").string();
  std::vector<std::string> environment = EnvironmentWithoutDisplay();
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string argument0 = linkPath;
  char* argv[] = {argument0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, linkPath.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  testing_support::HttpAnswer answer;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < bound) {
    try {
      answer = testing_support::Get(8080, "/WardKubunList");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("内科"), std::string::npos) << answer.body;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(host_testing::Refuses(8080));

  // Standard error is the journal: the start and the stop, nothing else but the warnings of the logins to
  // the test cluster over plain TCP, one for each database.
  std::ifstream output(outputPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  const std::vector<std::string> written = host_testing::WithoutPlainLoginWarnings(lines);
  EXPECT_EQ(lines.size(), written.size() + 2);
  EXPECT_EQ(written,
            (std::vector<std::string>{"<6>サービスを開始しました: 0.0.0.0:8080, [::]:8080; bedsore-server " +
                                          host::BuildVersion().Text(),
                                      "<6>サービスを停止しました: ポート 8080"}));
  fs::remove_all(folder);
}

}  // namespace
