#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/host/ServerProcess.h"
#include "tests/host/WindowTestSupport.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What systemctl stop does to a service in the middle of an upload: SIGTERM. The service takes no new client
// but reads the upload to its end, files it and answers "OK" before it ends.
TEST(ServiceStop, AnUploadBeingServedIsFiledAndAnsweredBeforeTheProcessEnds) {
  host_testing::Port8080 port;
  if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
  testing_support::CreateClinicalDatabases("wound_stop", "patient_stop");
  const testing_support::ScratchFolder scratch("ServiceStop");
  const fs::path pictures = scratch / "pictures";
  fs::create_directory(pictures);

  host_testing::ServerProcess server(
      "ServiceStop", host_testing::ClusterIni("wound_stop", "patient_stop", pictures.string()));
  ASSERT_TRUE(server.AnswersWithin(8080, 30s)) << server.Output();

  const std::string body = R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00",)"
                           R"("FILE_NAME":"stop.jpg","DECUBITUS_PICTURE":")" +
                           testing_support::EncodeBase64(testing_support::MakeJpeg(64, 48)) + R"("}})";
  testing_support::HttpConnection upload(8080);
  ASSERT_TRUE(upload.Send("POST /PictureTransfer HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
  // The connection is surely taken by now; then the stop begins.
  std::this_thread::sleep_for(500ms);
  server.Signal(SIGTERM);
  const auto refusedBound = std::chrono::steady_clock::now() + 30s;
  while (!host_testing::Refuses(8080) && std::chrono::steady_clock::now() < refusedBound)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(host_testing::Refuses(8080));
  EXPECT_EQ(server.WaitForExit(1s), -1) << "ended before the upload was answered";

  ASSERT_TRUE(upload.Send(body.substr(body.size() / 2)));
  const auto answer = upload.ReadAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  EXPECT_TRUE(fs::exists(pictures / "ID00001234" / "RS201803" / "29" / "stop.jpg"));

  const int status = server.WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto lines = server.OutputLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "<6>サービスを停止しました: ポート 8080");
  fs::remove_all(pictures);
}

}  // namespace
