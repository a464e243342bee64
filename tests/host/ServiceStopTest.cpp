#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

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

std::string UploadBody(const std::string& fileName) {
  return R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00","FILE_NAME":")" + fileName +
         R"(","DECUBITUS_PICTURE":")" + testing_support::EncodeBase64(testing_support::MakeJpeg(64, 48)) +
         R"("}})";
}

// What systemctl stop does while the disk hangs (every fsync waits an hour) and three uploads are being
// filed: the process ends by itself all the same, after the stop's bound and a short grace, not when the disk
// comes back. The three clients have no answer, and the journal says so of each (result=cut, never OK); the
// client answered before the disk hung has its OK.
TEST(ServiceStop, AStopEndsWhileTheDiskHangsAndTheUnansweredUploadsAreJournalledCut) {
  host_testing::Port8080 port;
  if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
  testing_support::CreateClinicalDatabases("wound_stop", "patient_stop");
  const testing_support::ScratchFolder scratch("ServiceStopHangingDisk");
  const fs::path pictures = scratch / "pictures";
  fs::create_directory(pictures);
  const fs::path diskHangs = scratch / "disk-hangs";
  // The shim is loaded before anything else, which the address checker would otherwise refuse.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  host_testing::ServerProcess server(
      "ServiceStopHangingDisk", host_testing::ClusterIni("wound_stop", "patient_stop", pictures.string()),
      {"LD_PRELOAD=" HANGING_FSYNC_LIBRARY, "HANGING_FSYNC_WHILE=" + diskHangs.string(),
       "HANGING_FSYNC_SECONDS=3600",
       "ASAN_OPTIONS=verify_asan_link_order=0:" + std::string(asanOptions ? asanOptions : "")});
  ASSERT_TRUE(server.AnswersWithin(8080, 30s)) << server.Output();
  EXPECT_EQ(testing_support::Send(8080, "POST", "/PictureTransfer", UploadBody("answered.jpg")).body, "OK");

  std::ofstream(diskHangs).put('\n');
  std::vector<std::future<testing_support::HttpAnswer>> uploads;
  for (int i = 0; i < 3; ++i)
    uploads.push_back(std::async(std::launch::async, [i] {
      try {
        return testing_support::Send(8080, "POST", "/PictureTransfer",
                                     UploadBody("cut" + std::to_string(i) + ".jpg"));
      } catch (const std::exception&) {
        return testing_support::HttpAnswer{};
      }
    }));
  // Each holds its first file when its first flush hangs.
  const fs::path day = pictures / "ID00001234" / "RS201803" / "29";
  const auto heldBound = std::chrono::steady_clock::now() + 15s;
  const auto holding = [&] {
    std::error_code ignored;
    return std::count_if(fs::directory_iterator(day, ignored), fs::directory_iterator(),
                         [](const fs::directory_entry& entry) {
                           const std::string name = entry.path().filename().string();
                           return name.starts_with(".upload-") && !name.starts_with(".upload-lock-");
                         });
  };
  while (holding() < 3 && std::chrono::steady_clock::now() < heldBound) std::this_thread::sleep_for(50ms);
  ASSERT_GE(holding(), 3) << server.Output();

  const auto stopped = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const int status = server.WaitForExit(60s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  RecordProperty("stop_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (auto& upload : uploads) EXPECT_NE(upload.get().body, "OK");

  std::vector<std::string> audit;
  for (const std::string& line : server.OutputLines())
    if (line.find("写真の受信 ") != std::string::npos) audit.push_back(line);
  ASSERT_EQ(audit.size(), 4u) << server.Output();
  EXPECT_TRUE(audit[0].starts_with("<6>写真の受信 client=127.0.0.1 patient=001234 file=\"answered.jpg\" "))
      << audit[0];
  EXPECT_NE(audit[0].find(" result=OK "), std::string::npos) << audit[0];
  for (int i = 0; i < 3; ++i) {
    const std::string fileName = "file=\"cut" + std::to_string(i) + ".jpg\"";
    const auto line = std::find_if(audit.begin() + 1, audit.end(), [&](const std::string& told) {
      return told.find(fileName) != std::string::npos;
    });
    ASSERT_NE(line, audit.end()) << fileName << "\n" << server.Output();
    EXPECT_TRUE(line->starts_with("<4>写真の受信 client=127.0.0.1 patient=001234 ")) << *line;
    EXPECT_NE(
        line->find(" bytes=" + std::to_string(testing_support::MakeJpeg(64, 48).size()) + " result=cut "),
        std::string::npos)
        << *line;
  }
  fs::remove(diskHangs);
  fs::remove_all(pictures);
}

// systemctl stop while a client trickles an upload that cannot be whole before the stop's bound: at the bound
// its connection is cut and the journal says so, naming the client, the path and what had arrived of it.
TEST(ServiceStop, AnUploadStillArrivingAtTheBoundIsCutWithAJournalLine) {
  host_testing::Port8080 port;
  if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
  testing_support::CreateClinicalDatabases("wound_stop", "patient_stop");
  const testing_support::ScratchFolder scratch("ServiceStopCut");
  const fs::path pictures = scratch / "pictures";
  fs::create_directory(pictures);
  host_testing::ServerProcess server(
      "ServiceStopCut", host_testing::ClusterIni("wound_stop", "patient_stop", pictures.string()));
  ASSERT_TRUE(server.AnswersWithin(8080, 30s)) << server.Output();

  const std::string body = UploadBody("trickle.jpg") + std::string(4 << 20, ' ');
  const std::string head =
      "POST /PictureTransfer?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> sent = 0;
  // 4 kB a second: above the least rate a body must keep, far below what 4 MB needs within the bound.
  auto trickle = std::async(std::launch::async, [&] {
    testing_support::HttpConnection upload(8080);
    if (!upload.Send(head)) return false;
    sent += head.size();
    for (std::size_t at = 0; at < body.size() && !stop; at += 1024) {
      if (!upload.Send(body.substr(at, 1024))) return true;
      sent += 1024;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  });
  std::this_thread::sleep_for(1s);
  const auto stopped = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const int status = server.WaitForExit(60s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  // Long enough for the client to send twice more: the first send after the cut draws a reset, the next
  // fails.
  std::this_thread::sleep_for(1s);
  stop = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  RecordProperty("stop_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(trickle.get()) << "the server never cut the connection";
  const std::size_t sentAtEnd = sent;

  std::vector<std::string> cut;
  for (const std::string& line : server.OutputLines())
    if (line.find("受信中の要求を停止のため打ち切りました") != std::string::npos) cut.push_back(line);
  ASSERT_EQ(cut.size(), 1u) << server.Output();
  const std::string prefix =
      "<4>受信中の要求を停止のため打ち切りました client=127.0.0.1 method=POST path=\"/PictureTransfer\" "
      "bytes=";
  ASSERT_TRUE(cut[0].starts_with(prefix)) << cut[0];
  const std::size_t received = std::stoul(cut[0].substr(prefix.size()));
  EXPECT_GT(received, head.size());
  EXPECT_LE(received, sentAtEnd);
  EXPECT_FALSE(fs::exists(pictures / "ID00001234"));
  fs::remove_all(pictures);
}

}  // namespace
