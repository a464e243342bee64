#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>

#include "pg/Query.h"
#include "rtl/IniFile.h"
#include "rtl/JsonText.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RunAlone.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/SecondSession.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command with `input` on its standard input; its exit status and what it wrote.
CommandResult RunCommand(const std::string& command, const std::string& input, const fs::path& scratch) {
  const fs::path in = scratch / "command-input";
  const fs::path out = scratch / "command-output";
  std::ofstream(in, std::ios::binary) << input;
  const int status =
      std::system((command + " < '" + in.string() + "' > '" + out.string() + "' 2>&1").c_str());
  std::ifstream file(out, std::ios::binary);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(std::istreambuf_iterator<char>(file), {})};
}

bool HasProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string UploadBody(const std::string& fileName) {
  return R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00","DECUBITUS_BUNRUI":"仙骨",)"
         R"("DECUBITUS_KUBUN":"初回","FILE_NAME":")" +
         fileName + R"(","DECUBITUS_PICTURE":")" +
         testing_support::EncodeBase64(testing_support::MakeJpeg(320, 240)) + R"("}})";
}

// The backend process that serves the program's own session on the database of `session`: the one other
// client of that database; 0 when there is not exactly one.
pid_t ServiceBackend(testing_support::SecondSession& session) {
  pg::Query backends(session.Connection(),
                     "SELECT pid AS \"Pid\" FROM pg_stat_activity WHERE datname = current_database() "
                     "AND pid <> pg_backend_pid() AND backend_type = 'client backend'",
                     {{"Pid", pg::ColumnKind::Integer}});
  const pg::Rows found = testing_support::RunAlone(backends);
  return found.RecordCount() == 1 ? pid_t(found.Integer(0)) : 0;
}

// A process stopped (SIGSTOP) for as long as it is held, and let go on at the end, also when a check fails.
class FrozenProcess {
 public:
  explicit FrozenProcess(pid_t pid) : pid_(pid), frozen_(::kill(pid, SIGSTOP) == 0) {}
  ~FrozenProcess() { Thaw(); }
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;
  bool Frozen() const { return frozen_; }
  void Thaw() {
    if (frozen_) ::kill(pid_, SIGCONT);
    frozen_ = false;
  }

 private:
  pid_t pid_;
  bool frozen_;
};

rapidjson::Document Json(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  return document;
}

class StatusListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
    testing_support::CreateClinicalDatabases("wound_status", "patient_status");
  }
  void TearDown() override {
    if (!testing_support::PgCluster::Shared().Running()) testing_support::PgCluster::Shared().Start();
  }

  host_testing::Port8080 port;
  const testing_support::ScratchFolder scratchFolder{"StatusListener"};
  const fs::path& scratch = scratchFolder.Path();
  // The picture root, made as the administrator makes it.
  const fs::path pictures = [this] {
    fs::create_directory(scratch / "pictures");
    return scratch / "pictures";
  }();
  std::uint16_t statusPort = testing_support::FreePort();
};

// The status listener serves the page, the metrics and the health check on its own port; the client port
// answers as before. The page is valid HTML with the client's texts escaped, the metrics pass promtool, and
// the health check names the databases that stopped answering.
TEST_F(StatusListenerTest, PageMetricsAndHealthOnTheStatusPortOnly) {
  host_testing::ServerProcess server(
      "StatusListener", host_testing::ClusterIni("wound_status", "patient_status", pictures.string()) +
                            "[Status]\nPort=" + std::to_string(statusPort) + "\n");
  ASSERT_TRUE(server.AnswersWithin(8080, std::chrono::seconds(30))) << server.Output();
  const std::string fileName = "<i>創部&amp;1.jpg";
  ASSERT_EQ(testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody(fileName)).body, "OK");

  // The page: what the window shows, the client's file name escaped, the picture inline.
  const auto page = testing_support::Get(statusPort, "/status");
  ASSERT_EQ(page.status, 200) << server.Output();
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  for (const char* shown :
       {"wound_status", "patient_status", "001234", "仙骨", "初回", "待ち受け中",
        "&lt;i&gt;創部&amp;amp;1.jpg", "data:image/jpeg;base64,/9j/", "サービスを開始しました"})
    EXPECT_NE(page.body.find(shown), std::string::npos) << shown;
  EXPECT_EQ(page.body.find(fileName), std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  if (HasProgram("tidy")) {
    const CommandResult tidy = RunCommand("tidy -q -e --show-warnings no", page.body, scratch);
    EXPECT_EQ(tidy.status, 0) << tidy.output;
  }

  // The metrics, in Prometheus's text format.
  const auto metrics = testing_support::Get(statusPort, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const char* counted :
       {"bedsore_requests_total{action=\"PictureTransfer\",status=\"200\"} 1\n",
        "bedsore_uploads_total{result=\"OK\"} 1\n", "bedsore_upload_duration_seconds_count 1\n",
        "bedsore_service_listening 1\n", "bedsore_requests_in_flight 0\n"})
    EXPECT_NE(metrics.body.find(counted), std::string::npos) << counted << metrics.body;
  if (HasProgram("promtool")) {
    const CommandResult promtool = RunCommand("promtool check metrics", metrics.body, scratch);
    EXPECT_EQ(promtool.status, 0) << promtool.output;
  } else {
    ADD_FAILURE() << "promtool (Debian package prometheus) is not installed";
  }

  const auto healthy = testing_support::Get(statusPort, "/health");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, R"({"status":"ok"})");

  // The client port knows none of it: the echo action answers, as for any other unknown path.
  for (const char* path : {"/status", "/metrics", "/health"})
    EXPECT_EQ(testing_support::Get(8080, path).body, R"({"Result":""})") << path;
  EXPECT_EQ(testing_support::Get(statusPort, "/PatientInfo?Request=1234").status, 404);

  // Both databases gone: the health check says which failed, and a failed request is counted against its
  // connection.
  testing_support::PgCluster::Shared().Stop();
  const auto unhealthy = testing_support::Get(statusPort, "/health");
  EXPECT_EQ(unhealthy.status, 503);
  const rapidjson::Document failed = Json(unhealthy.body);
  ASSERT_TRUE(failed.IsObject()) << unhealthy.body;
  EXPECT_EQ(rtl::JsonText(failed["failed"]), R"(["BedSore","PatientDB"])");
  for (const char* database : {"BedSore", "PatientDB"}) {
    EXPECT_STREQ(failed["databases"][database]["new_session"].GetString(), "no-answer") << unhealthy.body;
    EXPECT_STREQ(failed["databases"][database]["connection"].GetString(), "failed") << unhealthy.body;
  }
  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=1234").status, 500);
  const std::string afterFailure = testing_support::Get(statusPort, "/metrics").body;
  for (const char* counted : {"bedsore_database_errors_total{connection=\"PatientDB\"} 1\n",
                              "bedsore_database_errors_total{connection=\"BedSore\"} 0\n",
                              "bedsore_requests_total{action=\"PatientInfo\",status=\"500\"} 1\n"})
    EXPECT_NE(afterFailure.find(counted), std::string::npos) << counted << afterFailure;
  testing_support::PgCluster::Shared().Start();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0);
}

// Whether pictures can be filed, on the page, in the health check and the metrics; and each upload that could
// not be filed is a journal error naming the root and why. The root is missing at start, then made by the
// administrator; then a file system is mounted over it and taken away again, as by umount -l.
TEST_F(StatusListenerTest, ThePictureRootsStateIsShownAndEachRefusedUploadJournalled) {
  fs::remove(pictures);
  host_testing::ServerProcess server(
      "StatusPictureRoot", host_testing::ClusterIni("wound_status", "patient_status", pictures.string()) +
                               "[Status]\nPort=" + std::to_string(statusPort) + "\n");
  ASSERT_TRUE(server.AnswersWithin(8080, std::chrono::seconds(30))) << server.Output();
  const auto expectState = [&](const std::string& shown, bool ready) {
    const auto page = testing_support::Get(statusPort, "/status");
    EXPECT_NE(page.body.find("<tr><th>保存先</th><td class=\"" +
                             std::string(ready ? "listening" : "stopped") + "\">" + shown + "</td></tr>"),
              std::string::npos)
        << page.body;
    const auto health = testing_support::Get(statusPort, "/health");
    EXPECT_EQ(health.status, ready ? 200 : 503);
    EXPECT_EQ(health.body, ready ? R"({"status":"ok"})" : R"({"status":"failed","failed":["pictures"]})");
    const std::string gauge = std::string("\nbedsore_picture_root_ready ") + (ready ? "1" : "0") + "\n";
    EXPECT_NE(testing_support::Get(statusPort, "/metrics").body.find(gauge), std::string::npos) << gauge;
  };
  // The journal's error for the incident the refused upload's page names.
  const auto expectRefusedAndJournalled = [&](const std::string& why) {
    const auto answer = testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody("a.jpg"));
    EXPECT_EQ(answer.status, 500);
    std::smatch incident;
    ASSERT_TRUE(std::regex_search(answer.body, incident,
                                  std::regex("<p>保存先に書き込めません \\(障害番号 ([0-9A-F]{8})\\)")))
        << answer.body;
    const std::string line =
        "<3>障害番号 " + incident[1].str() + ": EInOutError: 保存先 \"" + pictures.string() + "\" " + why;
    bool journalled = false;
    for (const std::string& written : server.OutputLines()) journalled |= written.starts_with(line);
    EXPECT_TRUE(journalled) << line << "\n" << server.Output();
  };

  expectState("見つかりません", false);
  expectRefusedAndJournalled("が見つかりません");
  EXPECT_FALSE(fs::exists(pictures));

  fs::create_directory(pictures);
  expectState("使用できます", true);
  EXPECT_EQ(testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody("a.jpg")).body, "OK");

  if (::mount("tmpfs", pictures.c_str(), "tmpfs", 0, "size=1m") != 0) {
    ADD_FAILURE() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  } else {
    expectState("別のファイルシステムに変わりました", false);
    expectRefusedAndJournalled("は起動時と別のファイルシステムに変わりました");
    EXPECT_TRUE(fs::is_empty(pictures));
    ::umount2(pictures.c_str(), MNT_DETACH);
    expectState("使用できます", true);
  }
  const auto lines = server.OutputLines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.find("result=failed") != std::string::npos; }),
      2)
      << server.Output();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0);
}

// The backend process serving the program's own session on the wound database is frozen, as a database
// server that hangs: a new session is still taken and answered, but the program's requests wait. The health
// check and the page tell so from the program's own connection, each within the check's bound, and count
// the wait from the moment the connection began waiting; the patient database answers meanwhile. Once the
// backend goes on, the waiting request is answered and the check is healthy again, the page keeping the wait
// as the last error.
TEST_F(StatusListenerTest, AFrozenBackendOfTheProgramsOwnConnectionIsNotHealthy) {
  host_testing::ServerProcess server(
      "StatusFrozen", host_testing::ClusterIni("wound_status", "patient_status", pictures.string()) +
                          "[Status]\nPort=" + std::to_string(statusPort) + "\n");
  ASSERT_TRUE(server.AnswersWithin(8080, std::chrono::seconds(30))) << server.Output();
  ASSERT_EQ(testing_support::Get(8080, "/WardKubunList").status, 200);
  ASSERT_EQ(testing_support::Get(statusPort, "/health").body, R"({"status":"ok"})");

  testing_support::SecondSession observer("wound_status");
  const pid_t backend = ServiceBackend(observer);
  ASSERT_GT(backend, 0);
  FrozenProcess frozen(backend);
  ASSERT_TRUE(frozen.Frozen());
  auto list = std::async(std::launch::async, [] { return testing_support::Get(8080, "/WardKubunList"); });

  const auto first = testing_support::Get(statusPort, "/health");
  EXPECT_EQ(first.status, 503);
  const rapidjson::Document found = Json(first.body);
  ASSERT_TRUE(found.IsObject()) << first.body;
  ASSERT_TRUE(found.HasMember("failed") && found["failed"].IsArray()) << first.body;
  ASSERT_EQ(found["failed"].Size(), 1u) << first.body;
  EXPECT_STREQ(found["failed"][0].GetString(), "BedSore");
  const auto& wound = found["databases"]["BedSore"];
  EXPECT_STREQ(wound["connection"].GetString(), "stuck") << first.body;
  EXPECT_STREQ(wound["new_session"].GetString(), "answered") << first.body;
  EXPECT_STREQ(found["databases"]["PatientDB"]["connection"].GetString(), "answered") << first.body;

  const auto page = testing_support::Get(statusPort, "/status");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("2 秒以内に応答がありません"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("秒前から応答待ち"), std::string::npos);

  // The first check's statement still waits: a later check sends none and counts from the first wait.
  const rapidjson::Document later = Json(testing_support::Get(statusPort, "/health").body);
  ASSERT_TRUE(later.IsObject());
  EXPECT_STREQ(later["databases"]["BedSore"]["connection"].GetString(), "stuck");
  EXPECT_GE(later["databases"]["BedSore"]["since_seconds"].GetInt64(), 2);

  frozen.Thaw();
  const auto answered = list.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body.rfind(R"({"Result":[{"WardKubun":)", 0), 0u) << answered.body;
  std::string health;
  for (int tries = 0; tries < 30 && health != R"({"status":"ok"})"; ++tries)
    health = testing_support::Get(statusPort, "/health").body;
  EXPECT_EQ(health, R"({"status":"ok"})");
  const auto afterwards = testing_support::Get(statusPort, "/status").body;
  EXPECT_NE(afterwards.find("応答あり ("), std::string::npos);
  EXPECT_NE(afterwards.find("2 秒以内に応答がありません ("), std::string::npos) << "the last error";

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0);
}

// The page as a browser shows it, with both databases gone after some work: headless Chromium loads it from
// the status port and takes a screenshot (kept beside the test program as status.png, the picture in the
// documentation).
TEST_F(StatusListenerTest, ChromiumRendersThePage) {
  if (!HasProgram("chromium")) GTEST_SKIP() << "chromium is not installed";
  host_testing::ServerProcess server(
      "StatusChromium", host_testing::ClusterIni("wound_status", "patient_status", pictures.string()) +
                            "[Status]\nPort=" + std::to_string(statusPort) + "\n");
  ASSERT_TRUE(server.AnswersWithin(8080, std::chrono::seconds(30))) << server.Output();
  // A refused upload, a database that went away for a moment, then a photograph filed.
  ASSERT_EQ(testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody("..")).body, "NG");
  testing_support::PgCluster::Shared().Stop();
  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=1234").status, 500);
  testing_support::PgCluster::Shared().Start();
  ASSERT_EQ(testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody("IMG_0042.jpg")).body, "OK");
  // Then both databases go away, as the administrator who opens the page finds them.
  testing_support::PgCluster::Shared().Stop();
  EXPECT_EQ(testing_support::Get(8080, "/WardKubunList").status, 500);

  const fs::path screenshot = fs::path(rtl::ExecutableFolder()) / "status.png";
  fs::remove(screenshot);
  const std::string chromium =
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --hide-scrollbars "
      "--user-data-dir='" +
      (scratch / "chromium").string() + "' --window-size=900,900 ";
  const std::string url = "http://127.0.0.1:" + std::to_string(statusPort) + "/status";
  const CommandResult dom = RunCommand(chromium + "--dump-dom " + url, "", scratch);
  ASSERT_EQ(dom.status, 0) << dom.output;
  // The browser's own reading of the page: the labels and the picture are where they belong.
  EXPECT_NE(dom.output.find("<td>001234</td>"), std::string::npos) << dom.output;
  EXPECT_NE(dom.output.find("<td>IMG_0042.jpg</td>"), std::string::npos);
  EXPECT_NE(dom.output.find(": EDatabaseError: "), std::string::npos) << "the incident's message";
  EXPECT_NE(dom.output.find("<img alt=\"最後の写真\" src=\"data:image/jpeg;base64,"), std::string::npos);
  // Each database's own connection fails, and says how.
  EXPECT_NE(dom.output.find("<th>BedSore</th><td>wound_status (127.0.0.1)</td><td "
                            "class=\"stopped\">失敗しました (最後のエラー)</td><td class=\"error\">20"),
            std::string::npos)
      << dom.output;
  EXPECT_NE(dom.output.find("<th>PatientDB</th><td>patient_status (127.0.0.1)</td><td class=\"stopped\">"),
            std::string::npos);
  const CommandResult shot =
      RunCommand(chromium + "--screenshot='" + screenshot.string() + "' " + url, "", scratch);
  ASSERT_EQ(shot.status, 0) << shot.output;
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10000u);
  testing_support::PgCluster::Shared().Start();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0);
}

}  // namespace
