#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtl/UniqueFd.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/PgCluster.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

using host_testing::ProgramRun;
using host_testing::ServerProcess;

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(start); });
}

// DISPLAY left over from an ssh or sudo session names a display that is not there: the program says so, lets
// the toolkit's own message through, and ends with status 1 rather than an abort.
TEST(ProgramEnvironment, UnreachableDisplayEndsWithStatus1AndSaysWhy) {
  ServerProcess program("NoDisplay", std::string("[Database]\n"),
                        ProgramRun{.arguments = {"--port", std::to_string(testing_support::FreePort())},
                                   .environment = {"DISPLAY=:987"}});
  const int status = program.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << program.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto lines = program.OutputLines();
  EXPECT_TRUE(
      HasLine(lines,
              "<3>画面に接続できません (DISPLAY=:987)。画面なしで動かすには DISPLAY を外して起動してくだ"
              "さい: env -u DISPLAY -u WAYLAND_DISPLAY bedsore-server"))
      << program.Output();
  EXPECT_TRUE(HasLine(lines, "<4>qt.qpa.xcb: could not connect to display :987")) << program.Output();
  EXPECT_TRUE(HasLineStartingWith(lines, "<3>This application failed to start")) << program.Output();
}

// Bind failures name the port or the address and the cause: a port below the unprivileged ones for a user
// that is not root ends a headless program; a status address that is a name is refused, the service runs.
TEST(ProgramEnvironment, BindFailuresNameThePortAndTheCause) {
  {
    ServerProcess program("Port80", std::string("[Database]\n"),
                          ProgramRun{.arguments = {"--port", "80"}, .user = "nobody"});
    const int status = program.WaitForExit(std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(program.OutputLines(),
              std::vector<std::string>{
                  "<3>ソケットをバインドできませんでした。ポート 80 を使う権限がありません (1024 "
                  "未満のポートは root か CAP_NET_BIND_SERVICE を持つプログラムだけが使えます)。"});
  }
  const std::uint16_t port = testing_support::FreePort();
  const std::uint16_t statusPort = testing_support::FreePort();
  ServerProcess program("StatusByName",
                        "[Database]\n[Status]\nPort=" + std::to_string(statusPort) + "\nAddress=localhost\n",
                        ProgramRun{.arguments = {"--port", std::to_string(port)}});
  ASSERT_TRUE(program.AnswersWithin(port, std::chrono::seconds(30))) << program.Output();
  EXPECT_TRUE(HasLine(
      program.OutputLines(),
      "<3>状態ページ ([Status] localhost:" + std::to_string(statusPort) +
          "): ソケットをバインドできませんでした。\"localhost\" は IP アドレスではありません。127.0.0.1 "
          "や ::1 のようにアドレスで書いてください (ポート " +
          std::to_string(statusPort) + ")。"))
      << program.Output();
}

// Without a terminal (the systemd unit, a desktop start) a SIGHUP is someone expecting the settings to be
// read again: it is journalled, and the service goes on (ending would leave the unit stopped for good).
TEST(ProgramEnvironment, SighupWithoutATerminalIsJournalledAndIgnored) {
  const std::uint16_t port = testing_support::FreePort();
  ServerProcess program("Sighup", std::string("[Database]\n"),
                        ProgramRun{.arguments = {"--port", std::to_string(port)}});
  ASSERT_TRUE(program.AnswersWithin(port, std::chrono::seconds(30))) << program.Output();
  program.Signal(SIGHUP);
  ASSERT_TRUE(host_testing::RunUntil([&] { return program.Output().find("SIGHUP") != std::string::npos; }))
      << program.Output();
  EXPECT_TRUE(
      HasLine(program.OutputLines(),
              "<4>SIGHUP を受け取りました。設定は起動時にだけ読むため、このまま動き続けます。設定の変更を"
              "反映するには再起動してください (systemctl restart bedsore-server)"));
  EXPECT_TRUE(host_testing::Answers(port));
  program.Signal(SIGTERM);
  const int status = program.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Started in a terminal that then goes away (an ssh session that drops): the program ends as at SIGTERM,
// with its stop line and status 0, instead of dying at once.
TEST(ProgramEnvironment, TerminalHangupEndsTheProgramInItsOrder) {
  rtl::UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  ASSERT_EQ(::grantpt(terminal.Get()), 0);
  ASSERT_EQ(::unlockpt(terminal.Get()), 0);
  const std::string device = ::ptsname(terminal.Get());
  const std::uint16_t port = testing_support::FreePort();
  ServerProcess program("Hangup", std::string("[Database]\n"),
                        ProgramRun{.arguments = {"--port", std::to_string(port)}, .terminal = device});
  ASSERT_TRUE(program.AnswersWithin(port, std::chrono::seconds(30))) << program.Output();
  terminal.Reset();  // the terminal hangs up: its session leader, the program, gets SIGHUP
  const int status = program.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << program.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(program.OutputLines().back(), "<6>サービスを停止しました: ポート " + std::to_string(port));
}

// A server may carry its own port ("host:port", "[v6]:port"), also in a list; without PGPORT the client
// library would use 5432, where the test cluster does not listen.
TEST(ProgramEnvironment, DatabaseServersWithTheirOwnPorts) {
  testing_support::CreateClinicalDatabases("wound_ports", "patient_ports");
  const std::string clusterPort = std::to_string(testing_support::PgCluster::Shared().Port());
  std::string ini = host_testing::ClusterIni("wound_ports", "patient_ports", "/tmp");
  auto replace = [&](const std::string& key, const std::string& value) {
    const std::size_t at = ini.find(key + "=127.0.0.1");
    ini.replace(at, key.size() + 10, key + "=" + value);
  };
  replace("BedsoreDBServer", "127.0.0.1:" + clusterPort);
  // The first server does not answer (nothing listens on port 1 of ::1); the client library goes on to the
  // next.
  replace("PatientDBServer", "[::1]:1, 127.0.0.1:" + clusterPort);
  const std::uint16_t port = testing_support::FreePort();
  ServerProcess program("DatabasePorts", ini,
                        ProgramRun{.arguments = {"--port", std::to_string(port)}, .environment = {"PGPORT"}});
  ASSERT_TRUE(program.AnswersWithin(port, std::chrono::seconds(30))) << program.Output();
  EXPECT_NE(testing_support::Get(port, "/WardKubunList").body.find("内科"), std::string::npos);
  EXPECT_NE(testing_support::Get(port, "/PatientInfo?Request=1234").body.find("山田 太郎"), std::string::npos)
      << program.Output();
  EXPECT_EQ(program.Output().find("<3>"), std::string::npos) << program.Output();
}

}  // namespace
