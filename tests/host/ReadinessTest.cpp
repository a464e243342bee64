#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "ops/Watchdog.h"
#include "tests/host/NotifySocket.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(AcceptsConnections, TellsAListeningPortFromAClosedOne) {
  const std::uint16_t port = testing_support::FreePort();
  EXPECT_FALSE(ops::AcceptsConnections(port, 1000ms));
  const host_testing::PortTaker listener(port);
  ASSERT_TRUE(listener.Bound());
  EXPECT_TRUE(ops::AcceptsConnections(port, 1000ms));
}

// The program run as systemd runs a Type=notify service with a watchdog: it reports to a real notification
// socket that it is ready once it answers, what the window's labels say, that it is alive, and that it stops.
TEST(Readiness, ReadyOnceListeningThenStatusWatchdogAndStopping) {
  host_testing::Port8080 port;
  if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
  testing_support::CreateClinicalDatabases("wound_ready", "patient_ready");
  const testing_support::ScratchFolder scratch("Readiness");
  const std::filesystem::path pictures = scratch / "pictures";
  std::filesystem::create_directory(pictures);

  host_testing::NotifySocket notify;
  host_testing::ServerProcess server(
      "Readiness", host_testing::ClusterIni("wound_ready", "patient_ready", pictures.string()),
      {notify.Variable(), "WATCHDOG_USEC=400000"});
  const std::string ready = notify.ReceiveContaining("READY=1", 30s);
  ASSERT_NE(ready, "") << server.Output();
  // Ready means listening: a client is served at once.
  EXPECT_TRUE(host_testing::Answers(8080));
  EXPECT_NE(
      ready.find(
          "\nSTATUS=ポート 8080 で待ち受け中; DB 127.0.0.1/wound_ready, 127.0.0.1/patient_ready; 保存先 " +
          pictures.string()),
      std::string::npos)
      << ready;

  // WATCHDOG_USEC of 0.4 s: a ping every 0.2 s; two of them in a generous bound.
  EXPECT_NE(notify.ReceiveContaining("WATCHDOG=1", 10s), "");
  EXPECT_NE(notify.ReceiveContaining("WATCHDOG=1", 10s), "");

  const std::string body =
      R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00","DECUBITUS_BUNRUI":"仙骨",)"
      R"("DECUBITUS_KUBUN":"初回","FILE_NAME":"a.jpg","DECUBITUS_PICTURE":")" +
      testing_support::EncodeBase64(testing_support::MakeJpeg(64, 48)) + R"("}})";
  EXPECT_EQ(testing_support::Send(8080, "POST", "/PictureTransfer", body).body, "OK");
  const std::string status = notify.ReceiveContaining("a.jpg", 10s);
  EXPECT_NE(status.find("STATUS="), std::string::npos) << status;
  EXPECT_NE(status.find("最後の写真 Patient_ID 001234, 撮影分類 仙骨, 撮影区分 初回, a.jpg (OK)"),
            std::string::npos)
      << status;

  // A database that stops answering is named in the status line until it answers again.
  testing_support::PgCluster::Shared().Stop();
  EXPECT_EQ(testing_support::Get(8080, "/WardKubunList").status, 500);
  const std::string failing = notify.ReceiveContaining("DB BedSore 障害: ", 10s);
  EXPECT_NE(
      failing.find("STATUS=ポート 8080 で待ち受け中; DB 127.0.0.1/wound_ready, 127.0.0.1/patient_ready; "
                   "DB BedSore 障害: "),
      std::string::npos)
      << failing;
  testing_support::PgCluster::Shared().Start();
  EXPECT_EQ(testing_support::Get(8080, "/WardKubunList").status, 200);
  const std::string again = notify.ReceiveContaining("STATUS=", 10s);
  EXPECT_NE(again, "");
  EXPECT_EQ(again.find("DB BedSore 障害"), std::string::npos) << again << server.Output();

  server.Signal(SIGTERM);
  EXPECT_NE(notify.ReceiveContaining("STOPPING=1", 30s), "");
  const int exit = server.WaitForExit();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  std::filesystem::remove_all(pictures);
}

}  // namespace
