#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/PgCluster.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

// The program with a [Service] section, as an administrator writes it: the ward's clients are 127.0.0.2 and
// 127.0.0.3 (the whole of 127/8 is this machine's), and they know the server as bedsore.ward.example.
class PerimeterProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
    testing_support::CreateClinicalDatabases("wound_perimeter", "patient_perimeter");
  }

  // The refusal lines of the journal, once there are `count` (or after 10 s).
  static std::vector<std::string> RefusalLines(const host_testing::ServerProcess& program,
                                               std::size_t count) {
    std::vector<std::string> lines;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      lines.clear();
      for (const std::string& line : program.OutputLines())
        if (line.find("要求を拒否しました") != std::string::npos) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < giveUp);
    return lines;
  }

  host_testing::Port8080 port;
  const std::uint16_t statusPort = testing_support::FreePort();
};

TEST_F(PerimeterProgramTest, RefusalsAreAnsweredCountedAndJournalledOncePerCauseClientAndMinute) {
  host_testing::ServerProcess program(
      "PerimeterProgram",
      host_testing::ClusterIni("wound_perimeter", "patient_perimeter", "/tmp") +
          "[Status]\nPort=" + std::to_string(statusPort) +
          "\n[Service]\nAllowedClients=127.0.0.2, 127.0.0.3\nHosts=bedsore.ward.example\n");
  const auto served = [&](const std::string& from, const std::string& headers) {
    return testing_support::SendRawFrom(from, 8080,
                                        "GET /PatientInfo?Request=1234 HTTP/1.1\r\n" + headers + "\r\n");
  };
  // The ward client, once the service listens.
  testing_support::HttpAnswer ward;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ward.received && std::chrono::steady_clock::now() < giveUp) {
    try {
      ward = served("127.0.0.2", "Host: bedsore.ward.example:8080\r\n");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(ward.status, 200) << program.Output();
  EXPECT_NE(ward.body.find("山田 太郎"), std::string::npos) << ward.body;

  // Not an allowed client: closed unanswered, three times.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(served("127.0.0.4", "Host: bedsore.ward.example\r\n").received);
  // A browser, three times from one client, once from another; a name that is not the server's.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(served("127.0.0.2", "Host: bedsore.ward.example\r\nOrigin: http://evil.example\r\n").status,
              403);
  EXPECT_EQ(served("127.0.0.3", "Host: bedsore.ward.example\r\nSec-Fetch-Mode: cors\r\n").status, 403);
  EXPECT_EQ(served("127.0.0.2", "Host: evil.example:8080\r\n").status, 403);

  const std::vector<std::string> lines = RefusalLines(program, 4);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"<4>要求を拒否しました cause=client-not-allowed client=127.0.0.4",
                                      "<4>要求を拒否しました cause=browser client=127.0.0.2",
                                      "<4>要求を拒否しました cause=browser client=127.0.0.3",
                                      "<4>要求を拒否しました cause=host client=127.0.0.2"}));
  const std::string metrics = testing_support::Get(statusPort, "/metrics").body;
  for (const char* counted :
       {"bedsore_refusals_total{cause=\"client-not-allowed\"} 3\n",
        "bedsore_refusals_total{cause=\"browser\"} 4\n", "bedsore_refusals_total{cause=\"host\"} 1\n",
        "bedsore_refusals_total{cause=\"proxy-header\"} 0\n",
        "bedsore_requests_total{action=\"PatientInfo\",status=\"200\"} 1\n"})
    EXPECT_NE(metrics.find(counted), std::string::npos) << counted << metrics;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.WaitForExit(), 0);
}

}  // namespace
