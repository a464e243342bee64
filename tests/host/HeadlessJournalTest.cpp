/*
 * Runs the server headless on the fixed port 8080 and reads its journal lines, which begin with a
 * priority such as <3> or <6>, from its output. One test checks that a taken port ends the process
 * with a failure status and exactly one error line. The other test starts with a wrong database
 * password and sends four uploads: one valid, one refused, one malformed and one damaged. It then
 * fetches a list that fails for lack of a database and stops the server with SIGTERM. The journal
 * must then hold the failure under its incident number, the start and stop lines, one audit line
 * per upload and no trace of the password.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "host/Version.h"
#include "tests/host/NotifySocket.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

using host_testing::ServerProcess;

// Builds an upload body with a fixed patient 1234 and study date. fileName and picture are pasted
// in without escaping, so callers pass plain names and Base64 text.
std::string UploadBody(const std::string& fileName, const std::string& picture) {
  return R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00","DECUBITUS_BUNRUI":"仙骨",)"
         R"("DECUBITUS_KUBUN":"初回","FILE_NAME":")" +
         fileName + R"(","DECUBITUS_PICTURE":")" + picture + R"("}})";
}

class HeadlessJournalTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both tests need exactly 8080, so a busy port skips the test rather than failing it.
    if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
    testing_support::CreateClinicalDatabases("wound_journal", "patient_journal");
  }
  host_testing::Port8080 port;
};

// Nobody can press 起動 again: the failure goes to the journal and the process ends with a failure status.
TEST_F(HeadlessJournalTest, PortTakenEndsTheProcessWithAFailureAndOneErrorLine) {
  // PortTaker holds 8080 for the whole test, so the server's bind must fail.
  const host_testing::PortTaker taken(8080);
  ASSERT_TRUE(taken.Bound());
  ServerProcess server("HeadlessPortTaken",
                       host_testing::ClusterIni("wound_journal", "patient_journal", "/tmp"));
  const int status = server.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(
      host_testing::WithoutPlainLoginWarnings(server.OutputLines()),
      std::vector<std::string>{
          "<3>ソケットをバインドできませんでした。アドレスとポートは既に使われています。 (0.0.0.0:8080)"});
}

// A wrong password is named as the failure without the password; the service still listens, each upload
// leaves one audit line, and a stop is written too.
TEST_F(HeadlessJournalTest, WrongPasswordIsReportedWithoutItAndEachUploadIsAudited) {
  const std::string wrongPassword = "Wr0ng-Pa55word-7781";
  const testing_support::ScratchFolder scratch("HeadlessJournal");
  const std::filesystem::path pictures = scratch / "pictures";
  std::filesystem::create_directory(pictures);
  ServerProcess server("HeadlessJournal", host_testing::ClusterIni("wound_journal", "patient_journal",
                                                                   pictures.string(), wrongPassword));
  // The service must listen even though its databases cannot be opened.
  ASSERT_TRUE(server.AnswersWithin(8080, std::chrono::seconds(30))) << server.Output();

  const std::string jpeg = testing_support::EncodeBase64(testing_support::MakeJpeg(64, 48));
  const auto filed = testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody("a.jpg", jpeg));
  EXPECT_EQ(filed.body, "OK");
  // The name ".." must be refused with NG. The order of the four uploads fixes the order of the
  // audit lines checked below.
  const auto refused = testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody("..", jpeg));
  const auto broken = testing_support::Send(8080, "POST", "/PictureTransfer", "{not json");
  const auto& damaged = testing_support::DamagedPhotos().front();
  const auto garbled = testing_support::Send(
      8080, "POST", "/PictureTransfer", UploadBody("b.jpg", testing_support::EncodeBase64(damaged.bytes)));
  EXPECT_EQ(refused.body, "NG");
  EXPECT_EQ(garbled.body, "NG");
  EXPECT_EQ(broken.status, 500);
  // A client is told which part failed and an incident number; the journal has the whole message under it.
  const auto list = testing_support::Get(8080, "/WardKubunList");
  std::smatch incident;
  // The incident number is eight upper-case hex digits. It is captured here to find its journal
  // line after the stop.
  ASSERT_TRUE(std::regex_search(list.body, incident,
                                std::regex("<p>データベースに接続できません \\(障害番号 ([0-9A-F]{8})\\)")))
      << list.body;
  EXPECT_EQ(list.body.find("wound_journal"), std::string::npos) << list.body;

  // SIGTERM is a clean stop, so the exit is 0 and a stop line comes last.
  server.Signal(SIGTERM);
  const int status = server.WaitForExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string output = server.Output();
  EXPECT_EQ(output.find(wrongPassword), std::string::npos) << output;
  const auto lines = server.OutputLines();
  ASSERT_GE(lines.size(), 6u) << output;
  // The connections are tried beside the start of the service, so their failure comes before or after it.
  const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("<3>アプリケーションエラー: EDatabaseError: ");
  });
  ASSERT_NE(failure, lines.end()) << output;
  EXPECT_NE(failure->find("password authentication failed"), std::string::npos) << *failure;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "<6>サービスを開始しました: 0.0.0.0:8080, [::]:8080; bedsore-server " +
                          host::BuildVersion().Text()),
            lines.end())
      << output;
  EXPECT_EQ(lines.back(), "<6>サービスを停止しました: ポート 8080");
  // Exactly one journal line carries the page's incident number together with the full database
  // error.
  const std::string incidentLine = "<3>障害番号 " + incident[1].str() + ": EDatabaseError: ";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line.starts_with(incidentLine) &&
                                   line.find("password authentication failed") != std::string::npos;
                          }),
            1)
      << output;

  std::vector<std::string> audit;
  for (const std::string& line : lines)
    if (line.find("写真の受信 ") != std::string::npos) audit.push_back(line);
  ASSERT_EQ(audit.size(), 4u) << output;
  // a.jpg and ".." carry the same JPEG, so both audit lines report its decoded size.
  const std::string bytes = std::to_string(testing_support::MakeJpeg(64, 48).size());
  EXPECT_TRUE(audit[0].starts_with(
      "<6>写真の受信 client=127.0.0.1 patient=001234 file=\"a.jpg\" bytes=" + bytes + " result=OK ms="))
      << audit[0];
  EXPECT_TRUE(audit[1].starts_with(
      "<4>写真の受信 client=127.0.0.1 patient=001234 file=\"..\" bytes=" + bytes + " result=NG ms="))
      << audit[1];
  EXPECT_TRUE(audit[1].ends_with(" reason=\"ファイル名に使えない名前です\"")) << audit[1];
  // The malformed body yields no patient, file or bytes, so they show as 000000, empty and 0, with
  // result=failed rather than NG.
  EXPECT_TRUE(
      audit[2].starts_with("<4>写真の受信 client=127.0.0.1 patient=000000 file=\"\" bytes=0 result=failed"))
      << audit[2];
  // The page told the client what was wrong with its body: no incident number, nothing for the operator.
  EXPECT_EQ(audit[2].find("reason="), std::string::npos) << audit[2];
  EXPECT_EQ(audit[2].find("incident="), std::string::npos) << audit[2];
  // A damaged photograph: the JPEG message as the operator sees it, and nothing filed under its name.
  const std::string damagedLine = "<4>写真の受信 client=127.0.0.1 patient=001234 file=\"b.jpg\" bytes=" +
                                  std::to_string(damaged.bytes.size()) + " result=NG ms=";
  EXPECT_TRUE(audit[3].starts_with(damagedLine)) << audit[3];
  EXPECT_TRUE(audit[3].ends_with(" reason=\"JPEG エラー #" + std::to_string(damaged.code) + "\""))
      << audit[3];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<3>JPEG エラー #" + std::to_string(damaged.code)),
            lines.end())
      << output;
  // Patient 1234 and the date 2018/03/29 give this path; the damaged photograph must not have been
  // filed there.
  EXPECT_FALSE(std::filesystem::exists(pictures / "ID00001234/RS201803/29/b.jpg"));
  std::filesystem::remove_all(pictures);
}

}  // namespace
