// The program started from a desktop's menu by an operator: a settings file or picture store of a group the
// operator is not in is explained with the group and the line that puts them in it, and a port that the
// system unit or another copy of the program holds is explained as such.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "rtl/UniqueFd.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

namespace fs = std::filesystem;
using host_testing::ProgramRun;
using host_testing::ServerProcess;

// A group that every Debian system has and that the user "nobody" is not in: it stands for the package's
// bedsore-operators.
constexpr const char* kOperators = "operator";
constexpr const char* kDesktopUser = "nobody";

gid_t GroupId(const char* name) {
  const group* entry = ::getgrnam(name);
  if (!entry) throw std::runtime_error(std::string("no group ") + name);
  return entry->gr_gid;
}

void WriteFile(const fs::path& path, const std::string& text, gid_t group, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot give " + path.string() + " its owner and mode");
}

class DesktopAccess : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the program as a desktop user takes root";
  }
  testing_support::ScratchFolder site_{"DesktopAccess"};
  const std::uint16_t port_ = testing_support::FreePort();
  ProgramRun AsDesktopUser(const fs::path& settings) const {
    return ProgramRun{.arguments = {"--port", std::to_string(port_), "--config", settings.string()},
                      .user = kDesktopUser};
  }
};

const std::string kUsermodLine = std::string("sudo usermod -aG ") + kOperators + " " + kDesktopUser;

// Headless, the program ends before it listens with the one line that the window's box shows.
TEST_F(DesktopAccess, SettingsOfTheOperatorsGroupNameTheGroupAndTheUsermodLine) {
  const fs::path settings = site_ / "Jokusou.ini";
  WriteFile(settings, "[Database]\nPASSWD=x\n", GroupId(kOperators), 0640);
  ServerProcess program("SettingsOfTheGroup", std::nullopt, AsDesktopUser(settings));
  const int status = program.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto lines = program.OutputLines();
  ASSERT_EQ(lines.size(), 1u) << program.Output();
  EXPECT_EQ(
      lines[0].rfind("<3>設定ファイル \"" + settings.string() + "\" を読めません: Permission denied", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find(std::string("ユーザー ") + kDesktopUser + " はグループ " + kOperators +
                          " に入っていないため、\"" + settings.string() + "\" を使えません。管理者が " +
                          kUsermodLine + " を実行した後、ログアウトしてログインし直してください"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(host_testing::Refuses(port_));
}

// A file that is unreadable for another reason than a group gets no advice to join one.
TEST_F(DesktopAccess, SettingsReadableByNoGroupGiveNoGroupAdvice) {
  const fs::path settings = site_ / "Jokusou.ini";
  WriteFile(settings, "[Database]\nPASSWD=x\n", GroupId(kOperators), 0600);
  ServerProcess program("SettingsOfRootAlone", std::nullopt, AsDesktopUser(settings));
  const int status = program.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(program.Output().find("を読めません: Permission denied"), std::string::npos) << program.Output();
  EXPECT_EQ(program.Output().find("usermod"), std::string::npos) << program.Output();
}

// The store is told at start, in the box and on the journal; the service starts all the same, for the lists.
TEST_F(DesktopAccess, PictureStoreOfTheOperatorsGroupIsToldAtStart) {
  const fs::path pictures = site_ / "pictures";
  fs::create_directory(pictures);
  ASSERT_EQ(::chown(pictures.c_str(), 0, GroupId(kOperators)), 0);
  ASSERT_EQ(::chmod(pictures.c_str(), 02770), 0);
  const fs::path settings = site_ / "Jokusou.ini";
  WriteFile(settings, "[Picture]\nOutputPath=" + pictures.string() + "\n", 0, 0644);
  ServerProcess program("StoreOfTheGroup", std::nullopt, AsDesktopUser(settings));
  ASSERT_TRUE(program.AnswersWithin(port_, std::chrono::seconds(30))) << program.Output();
  const std::string expected = "<3>保存先 \"" + pictures.string() + "\" に写真を保存できません: ユーザー " +
                               kDesktopUser + " はグループ " + kOperators + " に入っていないため、\"" +
                               pictures.string() + "\" を使えません。管理者が " + kUsermodLine +
                               " を実行した後、ログアウトしてログインし直してください";
  const auto lines = program.OutputLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << program.Output();
}

// The one line of a start whose port is taken, without the endpoint the journal adds.
std::string BindFailure(ServerProcess& program) {
  const int status = program.WaitForExit(std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << program.Output();
  for (const std::string& line : program.OutputLines())
    if (line.starts_with("<3>ソケットをバインドできませんでした。アドレスとポートは既に使われています。"))
      return line;
  ADD_FAILURE() << "no bind failure in: " << program.Output();
  return {};
}

TEST_F(DesktopAccess, PortOfAnotherCopyNamesItsProcessAndUser) {
  const fs::path settings = site_ / "Jokusou.ini";
  WriteFile(settings, "[Picture]\nOutputPath=" + site_.Path().string() + "\n", 0, 0644);
  ServerProcess first("FirstCopy", std::nullopt, AsDesktopUser(settings));
  ASSERT_TRUE(first.AnswersWithin(port_, std::chrono::seconds(30))) << first.Output();
  ServerProcess second("SecondCopy", std::nullopt, AsDesktopUser(settings));
  EXPECT_NE(BindFailure(second).find("別の bedsore-server (pid " + std::to_string(first.Pid()) +
                                     ", ユーザー " + kDesktopUser + ") が既にこのポートで待ち受けています。"),
            std::string::npos);
}

TEST_F(DesktopAccess, PortOfAnotherProgramNamesIt) {
  const fs::path settings = site_ / "Jokusou.ini";
  WriteFile(settings, "[Picture]\nOutputPath=" + site_.Path().string() + "\n", 0, 0644);
  // Not handed on to the program, which would take it for a listener of its own.
  const rtl::UniqueFd taker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  ASSERT_EQ(::bind(taker.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taker.Get(), 1), 0);
  // Run as root, which may see which process holds the socket: this test's own.
  ServerProcess program(
      "PortOfATest", std::nullopt,
      ProgramRun{.arguments = {"--port", std::to_string(port_), "--config", settings.string()}});
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  const std::string line = BindFailure(program);
  EXPECT_NE(line.find("ポートを使っているのはプログラム " + name + " (pid " + std::to_string(::getpid()) +
                      ", ユーザー root) です。"),
            std::string::npos)
      << line;
}

// A control group where systemd would put the unit bedsore-server.service, in a hierarchy of this machine's,
// made for the test and removed after it; nothing when that cannot be done without touching a running
// systemd's own tree.
class UnitControlGroup {
 public:
  UnitControlGroup() {
    if (fs::exists("/run/systemd/system")) return;
    for (const char* hierarchy : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      struct statfs status {};
      if (::statfs(hierarchy, &status) != 0) continue;
      if (status.f_type != CGROUP_SUPER_MAGIC && status.f_type != CGROUP2_SUPER_MAGIC) continue;
      const fs::path slice = fs::path(hierarchy) / "system.slice";
      if (fs::exists(slice / "bedsore-server.service")) return;
      std::error_code error;
      madeSlice_ = fs::create_directory(slice, error);
      if (error) return;
      if (fs::create_directory(slice / "bedsore-server.service", error))
        unit_ = slice / "bedsore-server.service";
      return;
    }
  }
  ~UnitControlGroup() {
    if (!unit_.empty()) ::rmdir(unit_.c_str());
    if (madeSlice_) ::rmdir(unit_.parent_path().c_str());
  }
  bool Made() const { return !unit_.empty(); }
  void Take(pid_t pid) const { std::ofstream(unit_ / "cgroup.procs") << pid << std::endl; }

 private:
  fs::path unit_;
  bool madeSlice_ = false;
};

// The unit's user is not the desktop user, whose program cannot see the unit's descriptors: the unit is known
// by its control group and the listener's user all the same.
TEST_F(DesktopAccess, PortOfTheSystemUnitSaysHowToStopIt) {
  const UnitControlGroup unit;
  if (!unit.Made()) GTEST_SKIP() << "no control group hierarchy to put a stand-in of the unit in";
  const fs::path settings = site_ / "Jokusou.ini";
  WriteFile(settings, "[Picture]\nOutputPath=" + site_.Path().string() + "\n", 0, 0644);
  ServerProcess service(
      "UnitStandIn", std::nullopt,
      ProgramRun{.arguments = {"--port", std::to_string(port_), "--config", settings.string()},
                 .user = "daemon"});
  unit.Take(service.Pid());
  ASSERT_TRUE(service.AnswersWithin(port_, std::chrono::seconds(30))) << service.Output();
  ServerProcess desktop("DesktopBesideTheUnit", std::nullopt, AsDesktopUser(settings));
  EXPECT_NE(
      BindFailure(desktop).find("サービスは既にシステムのユニット bedsore-server.service として動いていて、"
                                "ポート " +
                                std::to_string(port_) +
                                " で待ち受けています。止めるには sudo systemctl stop bedsore-server "
                                "を実行するか、別のポートを使ってください。"),
      std::string::npos);
  service.Signal(SIGKILL);
  service.WaitForExit(std::chrono::seconds(10));
}

}  // namespace
