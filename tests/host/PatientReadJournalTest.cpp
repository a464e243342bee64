#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"

namespace {

class PatientReadJournalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
    testing_support::CreateClinicalDatabases("wound_reads", "patient_reads");
  }
  void TearDown() override {
    if (!testing_support::PgCluster::Shared().Running()) testing_support::PgCluster::Shared().Start();
  }

  host_testing::Port8080 port;
  const testing_support::ScratchFolder scratch{"PatientReadJournal"};
  const std::uint16_t statusPort = testing_support::FreePort();
};

// The real program as a service runs it: each request for a patient record leaves one info line in the
// journal with client, number, result and time (found, not found, refused beyond the limit, failed while
// the patient database is down) and is counted in the metrics; a client turned away is journalled once a
// minute, its refusals counted each. The patient's name and birth date never appear.
TEST_F(PatientReadJournalTest, EachReadLeavesOneAuditLineAndIsCounted) {
  host_testing::ServerProcess server(
      "PatientReadJournal",
      host_testing::ClusterIni("wound_reads", "patient_reads", (scratch.Path() / "pictures").string()) +
          "[Service]\nPatientReadsPerMinute=2\n[Status]\nPort=" + std::to_string(statusPort) + "\n");
  ASSERT_TRUE(server.AnswersWithin(8080, std::chrono::seconds(30))) << server.Output();

  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=1234").status, 200);
  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=77").status, 200);
  const auto refused = testing_support::Get(8080, "/PatientInfo?Request=2");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.headers.find("retry-after"), refused.headers.end());
  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=3").status, 429);
  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=1234").status, 200);
  testing_support::PgCluster::Shared().Stop();
  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=1234").status, 500);
  testing_support::PgCluster::Shared().Start();

  const std::string metrics = testing_support::Get(statusPort, "/metrics").body;
  for (const char* counted : {"bedsore_patient_reads_total{result=\"found\"} 2\n",
                              "bedsore_patient_reads_total{result=\"not-found\"} 1\n",
                              "bedsore_patient_reads_total{result=\"failed\"} 1\n",
                              "bedsore_patient_reads_total{result=\"refused\"} 2\n",
                              "bedsore_refusals_total{cause=\"patient-reads\"} 2\n"})
    EXPECT_NE(metrics.find(counted), std::string::npos) << counted << metrics;

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0);
  const std::string output = server.Output();
  for (const char* secret : {"山田", "ヤマダ", "1970", "昭和"})
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << "\n" << output;

  const auto lines = server.OutputLines();
  std::vector<std::string> audit;
  for (const std::string& line : lines)
    if (line.find("患者情報の参照 ") != std::string::npos) audit.push_back(line);
  const std::vector<std::string> expected = {
      "<6>患者情報の参照 client=127.0.0.1 patient=001234 result=found ms=[0-9]+",
      "<6>患者情報の参照 client=127.0.0.1 patient=000077 result=not-found ms=[0-9]+",
      "<6>患者情報の参照 client=127.0.0.1 patient=000002 result=refused ms=[0-9]+",
      "<6>患者情報の参照 client=127.0.0.1 patient=001234 result=found ms=[0-9]+",
      "<6>患者情報の参照 client=127.0.0.1 patient=001234 result=failed ms=[0-9]+",
  };
  // The client turned away is one audit line and one warning for the minute, however many of its reads were
  // refused.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "<4>要求を拒否しました cause=patient-reads client=127.0.0.1"), 1)
      << output;
  ASSERT_EQ(audit.size(), expected.size()) << output;
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_match(audit[i], std::regex(expected[i]))) << audit[i];
}

}  // namespace
