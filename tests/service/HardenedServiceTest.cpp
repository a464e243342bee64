// The real program under the restrictions of its unit: a read-only system with only the picture root
// writable, an unprivileged user in a user namespace of its own, no capability, no new privileges, its own
// /tmp, /dev and /proc, and the seccomp filters of SystemCallFilter=, MemoryDenyWriteExecute= and the
// Restrict...= lines. It must still do all it does as a service: tell systemd it is ready, answer the lists
// (the wound database over TCP) and a patient (the patient database over its local socket), file a photograph
// with its copies (libjpeg's vector code), draw the offscreen window's thumbnail, serve the status listener's
// health check, and end cleanly on SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtl/IniFile.h"
#include "tests/host/NotifySocket.h"
#include "tests/service/ServiceUnit.h"
#include "tests/service/UnitSandbox.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PgCluster;

// The stand-in for the package's user "bedsore": one that every Debian system has and that owns nothing the
// service needs, other than the overflow user "nobody", which a user namespace shows for every user it does
// not map.
constexpr const char* kServiceUser = "daemon";
// The stand-in for the package's group "bedsore-operators", which the unit names in SupplementaryGroups=: one
// that every Debian system has and that the service's stand-in is not in by itself.
constexpr const char* kOperators = "operator";

// A program started with its standard output and error into a file and bubblewrap's information (the
// program's process number) on a pipe; killed and reaped at the latest when this goes.
class Sandboxed {
 public:
  Sandboxed(const std::vector<std::string>& command, const fs::path& output, int infoFd) {
    int info[2];
    if (::pipe(info) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, info[1], infoFd);
    posix_spawn_file_actions_addclose(&actions, info[0]);
    std::vector<char*> argv;
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(info[1]);
    if (spawned != 0) {
      ::close(info[0]);
      throw std::runtime_error("cannot start bwrap: " + std::string(std::strerror(spawned)));
    }
    // One JSON object, written once the program's process exists; bubblewrap keeps the pipe open.
    std::string json;
    char buffer[512];
    for (ssize_t n; json.find('}') == std::string::npos && (n = ::read(info[0], buffer, sizeof buffer)) > 0;)
      json.append(buffer, std::size_t(n));
    ::close(info[0]);
    std::smatch match;
    if (std::regex_search(json, match, std::regex("\"child-pid\": *([0-9]+)")))
      program_ = std::stoi(match[1]);
  }
  ~Sandboxed() {
    if (pid_ > 0 && Wait(std::chrono::seconds(0)) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sandboxed(const Sandboxed&) = delete;
  Sandboxed& operator=(const Sandboxed&) = delete;

  // The program inside (0 when bubblewrap never started it).
  pid_t Program() const { return program_; }
  // The status as waitpid gives it, or -1 when still running after `bound`.
  int Wait(std::chrono::seconds bound) {
    if (exited_) return status_;
    const auto end = std::chrono::steady_clock::now() + bound;
    do {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t program_ = 0;
  int status_ = 0;
  bool exited_ = false;
};

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const passwd& ServiceUser() {
  const passwd* user = ::getpwnam(kServiceUser);
  if (!user) throw std::runtime_error(std::string("no user ") + kServiceUser);
  return *user;
}

gid_t Operators() {
  const group* entry = ::getgrnam(kOperators);
  if (!entry) throw std::runtime_error(std::string("no group ") + kOperators);
  return entry->gr_gid;
}

class HardenedService : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the unit is for the program as shipped: a sanitizer's run-time needs calls it refuses "
                    "(the leak check stops threads with ptrace)";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "setting up the unit's sandbox takes root";
    const passwd& user = ServiceUser();
    program_ = scratch_ / "program";
    pictures_ = scratch_ / "pictures";
    fs::create_directories(program_);
    fs::create_directories(pictures_);
    // Copied beside the settings: the build folder may itself lie under the /tmp that the sandbox hides.
    for (const char* name : {"bedsore-server", "service_sandbox"})
      fs::copy_file(fs::path(rtl::ExecutableFolder()) / name, program_ / name);
    // As the package leaves them: the picture root the service's user's and shared by the operators' group
    // (set-group-ID, group-writable), the settings readable by that group only: the service reaches both
    // through the unit's SupplementaryGroups=, a group that PrivateUsers= does not map.
    ASSERT_EQ(::chown(pictures_.c_str(), user.pw_uid, Operators()), 0);
    ASSERT_EQ(::chmod(pictures_.c_str(), 02770), 0);
    // systemd's notification socket takes datagrams from every service.
    ASSERT_EQ(::chmod(notify_.Path().c_str(), 0777), 0);
  }

  // The settings as a site would write them: the wound database over TCP, the patient database over the
  // cluster's local socket, the picture root inside the writable path, the status listener on.
  void WriteSettings() {
    PgCluster& cluster = PgCluster::Shared();
    testing_support::CreateClinicalDatabases("wound_sandbox", "patient_sandbox");
    // Its socket folder is the cluster's own folder; the service's user must reach the socket in it.
    ASSERT_EQ(::chmod(cluster.SocketDirectory().c_str(), 0711), 0);
    const fs::path ini = program_ / "Jokusou.ini";
    testing_support::ClusterDatabaseIni("wound_sandbox", "patient_sandbox")
        .Set("Database", "PatientDBServer", cluster.SocketDirectory())
        .Set("Picture", "OutputPath", pictures_.string())
        .Set("Status", "Port", "9180")
        .WriteTo(ini);
    ASSERT_EQ(::chown(ini.c_str(), 0, Operators()), 0);
    ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
    databaseSocket_ = cluster.SocketDirectory();
    environment_.push_back("PGPORT=" + std::to_string(cluster.Port()));
  }

  service_testing::SandboxSite Site() const {
    service_testing::SandboxSite site;
    site.user = kServiceUser;
    site.groups = {{"bedsore-operators", kOperators}};
    site.writable = pictures_;
    site.program = program_ / "bedsore-server";
    site.launcher = program_ / "service_sandbox";
    site.callList = program_ / "allowed-system-calls";
    site.visible = {scratch_.Path(), notify_.Path()};
    if (!databaseSocket_.empty()) site.visible.push_back(databaseSocket_);
    site.environment = environment_;
    site.environment.push_back(notify_.Variable());
    return site;
  }

  std::vector<std::string> Command(bool probe) const {
    return service_testing::SandboxCommand(service_testing::ServiceDirectives(service_testing::SourceUnit()),
                                           Site(), probe, kInfoFd);
  }

  static constexpr int kInfoFd = 3;
  testing_support::ScratchFolder scratch_{"HardenedService"};
  host_testing::NotifySocket notify_;
  fs::path program_;
  fs::path pictures_;
  fs::path databaseSocket_;
  std::vector<std::string> environment_;
};

// The sandbox holds what the unit says, seen from inside; otherwise the program's run below would prove
// nothing.
TEST_F(HardenedService, TheSandboxRefusesWhatTheUnitRefuses) {
  const fs::path output = scratch_ / "probe.txt";
  Sandboxed probe(Command(true), output, kInfoFd);
  const int status = probe.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(output);

  std::map<std::string, std::string> seen;
  std::istringstream lines(ReadText(output));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
  }
  const std::map<std::string, std::string> expected = {
      {"mmap-write-execute", "EPERM"},  // MemoryDenyWriteExecute=
      {"mmap-write", "allowed"},
      {"mprotect-execute", "EPERM"},
      {"socket-netlink", "EAFNOSUPPORT"},  // RestrictAddressFamilies=
      {"socket-inet6", "allowed"},
      {"unshare-user", "EPERM"},                      // RestrictNamespaces=
      {"personality-change", "EPERM"},                // LockPersonality=
      {"realtime", "EPERM"},                          // RestrictRealtime=
      {"ptrace", "EPERM"},                            // SystemCallFilter= (@debug is not in @system-service)
      {"write-usr", "EROFS"},                         // ProtectSystem=strict
      {"read-meminfo", "ENOENT"},                     // ProcSubset=pid
      {"see-pid-1", "ENOENT"},                        // ProtectProc=invisible
      {"core-limit", "0"},                            // LimitCORE=0
      {"no-new-privileges", "1"},                     // NoNewPrivileges=
      {"bounding-set-size", "0"},                     // CapabilityBoundingSet=
      {"uid", std::to_string(ServiceUser().pw_uid)},  // User=
      {"shadow-group", "65534"},  // PrivateUsers=: an unmapped group is the overflow group
      {"umask", "0007"},          // UMask=
  };
  for (const auto& [what, outcome] : expected) EXPECT_EQ(seen[what], outcome) << what;
}

TEST_F(HardenedService, ServesEverythingUnderTheUnitsRestrictions) {
  WriteSettings();
  const fs::path output = scratch_ / "journal.txt";
  Sandboxed service(Command(false), output, kInfoFd);
  ASSERT_GT(service.Program(), 0) << ReadText(output);

  EXPECT_NE(notify_.ReceiveContaining("READY=1", std::chrono::seconds(60)), "") << ReadText(output);

  const auto lists = testing_support::Get(8080, "/WardKubunList");
  EXPECT_EQ(lists.status, 200);
  EXPECT_NE(lists.body.find("\"WardKubun\":\"内科\""), std::string::npos) << lists.body;
  const auto patient = testing_support::Get(8080, "/PatientInfo?Request=1234");
  EXPECT_EQ(patient.status, 200);
  EXPECT_NE(patient.body.find("\"PATIENT_ID\":\"1234\""), std::string::npos) << patient.body;

  const std::vector<std::uint8_t> photo = testing_support::MakeJpeg(1024, 768);
  const std::string body = R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00",)"
                           R"("DECUBITUS_BUNRUI":"b","DECUBITUS_KUBUN":"k","FILE_NAME":"sandboxed.jpg",)"
                           R"("DECUBITUS_PICTURE":")" +
                           testing_support::EncodeBase64(photo) + "\"}}";
  const auto upload = testing_support::Send(8080, "POST", "/PictureTransfer", body);
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, "OK");
  const fs::path day = pictures_ / "ID00001234" / "RS201803" / "29";
  EXPECT_EQ(testing_support::ReadFileBytes((day / "sandboxed.jpg").string()), photo);
  for (const char* copies : {"SamNail", "SamNail2"}) {
    const auto copy = testing_support::DecodeJpeg(
        testing_support::ReadFileBytes((day / copies / "sandboxed.jpg").string()));
    EXPECT_EQ(copy.width, std::string(copies) == "SamNail" ? 256 : 512) << copies;
    struct stat file {};
    ASSERT_EQ(::stat((day / copies / "sandboxed.jpg").c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, ServiceUser().pw_uid);
  }
  // What the service makes in the shared store the group may write too, and passes the group on (a desktop
  // operator files there next), while RestrictSUIDSGID= refuses to set the set-group-ID bit itself.
  for (const fs::path& made : {pictures_ / "ID00001234", day, day / "SamNail", day / "SamNail2"}) {
    struct stat folder {};
    ASSERT_EQ(::stat(made.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 02770u) << made;
    EXPECT_EQ(folder.st_gid, Operators()) << made;
  }
  for (const fs::path& made : {day / "sandboxed.jpg", day / "SamNail" / "sandboxed.jpg"}) {
    struct stat file {};
    ASSERT_EQ(::stat(made.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0660u) << made;
  }

  const auto health = testing_support::Get(9180, "/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}");

  ASSERT_EQ(::kill(service.Program(), SIGTERM), 0);
  const int status = service.Wait(std::chrono::seconds(45));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The journal: the status listener, the start, the upload and the stop; no error, no refused call.
  const std::string journal = ReadText(output);
  EXPECT_EQ(journal.find("<3>"), std::string::npos) << journal;
  EXPECT_NE(journal.find("result=OK"), std::string::npos) << journal;
  EXPECT_NE(journal.find("<6>サービスを停止しました"), std::string::npos) << journal;
}

}  // namespace
