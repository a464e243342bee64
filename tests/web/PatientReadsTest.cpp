#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/HttpClient.h"
#include "tests/web/DataActions.h"

namespace web_tests {
namespace {

using namespace std::chrono_literals;
using events::PatientRead;
using testing_support::Get;
using testing_support::GetFrom;
using Result = PatientRead::Result;

// The real service over the test databases, with a clock the test moves for the patient-record guard.
class PatientReads : public testing_support::DataServiceTest {
 protected:
  static void SetUpTestSuite() { CreateClinicalDatabases(); }

  void SetUp() override {
    clock_ = [this] { return now_; };
    if (!testing_support::PgCluster::Shared().Running()) testing_support::PgCluster::Shared().Start();
  }
  void TearDown() override {
    DataServiceTest::TearDown();
    if (!testing_support::PgCluster::Shared().Running()) testing_support::PgCluster::Shared().Start();
  }

  // The reads the display was told of, as client, number and result.
  std::vector<std::tuple<std::string, std::int32_t, Result>> Reads() const {
    std::vector<std::tuple<std::string, std::int32_t, Result>> reads;
    for (const PatientRead& read : display_.PatientReads())
      reads.emplace_back(read.client, read.patientId, read.result);
    return reads;
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// Each request for a record is told once, with its client, number and result: found, not found, failed
// while the patient database is down. Never the patient's name.
TEST_F(PatientReads, EveryReadIsToldWithItsClientNumberAndResult) {
  Serve("wound", "patient");
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=1234").status, 200);
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=0x4d2").status, 200);
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=77").body, kNoPatient);
  EXPECT_EQ(GetFrom("127.0.0.2", port_, "/PatientInfo?Request=2").status, 200);
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=%E3").status, 500) << "a query that cannot be decoded";
  EXPECT_EQ(Get(port_, "/WardKubunList").status, 200) << "not a patient record";
  testing_support::PgCluster::Shared().Stop();
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=1234").status, 500);
  testing_support::PgCluster::Shared().Start();

  using Read = std::tuple<std::string, std::int32_t, Result>;
  EXPECT_EQ(Reads(), (std::vector<Read>{{"127.0.0.1", 1234, Result::Found},
                                        {"127.0.0.1", 1234, Result::Found},
                                        {"127.0.0.1", 77, Result::NotFound},
                                        {"127.0.0.2", 2, Result::Found},
                                        {"127.0.0.1", 0, Result::Failed},
                                        {"127.0.0.1", 1234, Result::Failed}}));
  for (const PatientRead& read : display_.PatientReads()) EXPECT_LT(read.elapsed, 30s) << read.patientId;
}

// Beyond the limit a new number is answered 429 with the seconds until the client's minute ends; a number it
// already read is answered, another client is served, and the end of the minute lets the client in again.
TEST_F(PatientReads, ANewNumberBeyondTheLimitIsAnswered429UntilTheMinuteEnds) {
  Serve("wound", "patient", "[Service]\nPatientReadsPerMinute=3\n");
  for (const char* number : {"1234", "2", "77", "2", "1234"})
    EXPECT_EQ(Get(port_, std::string("/PatientInfo?Request=") + number).status, 200) << number;
  now_ += 15s;
  const auto refused = Get(port_, "/PatientInfo?Request=3");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.at("retry-after"), "45");
  EXPECT_EQ(refused.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "患者情報の参照が多すぎます (1 分間に 3 人まで)。45 秒後に再度お試しください。");
  EXPECT_EQ(refused.body.find("佐藤"), std::string::npos);
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=5").status, 429);
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=2").body.substr(0, kPatient2Prefix.size()), kPatient2Prefix)
      << "a number read this minute is answered again";
  EXPECT_EQ(GetFrom("127.0.0.2", port_, "/PatientInfo?Request=3").status, 200) << "another client";
  EXPECT_EQ(Get(port_, "/WardKubunList").status, 200) << "the lists are not limited";

  now_ += 45s;
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=3").status, 200);
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=4").status, 200);

  using Read = std::tuple<std::string, std::int32_t, Result>;
  const std::vector<Read> reads = Reads();
  ASSERT_EQ(reads.size(), 11u);
  EXPECT_EQ(reads[5], (Read{"127.0.0.1", 3, Result::Refused}));
  EXPECT_EQ(reads[6], (Read{"127.0.0.1", 5, Result::Refused}));
  EXPECT_EQ(reads[7], (Read{"127.0.0.1", 2, Result::Found}));
  EXPECT_EQ(reads[8], (Read{"127.0.0.2", 3, Result::Found}));
  EXPECT_EQ(reads[9], (Read{"127.0.0.1", 3, Result::Found}));
  EXPECT_EQ(reads[10], (Read{"127.0.0.1", 4, Result::Found}));
  // Only the first refusal of the minute is for the journal.
  std::vector<bool> repeated;
  for (const PatientRead& read : display_.PatientReads()) repeated.push_back(read.repeatedRefusal);
  EXPECT_EQ(repeated,
            (std::vector<bool>{false, false, false, false, false, false, true, false, false, false, false}));
}

// The limit the settings give: 600 without the key, none with 0, and 600 for a text that is not a number of 0
// or more, which the operator is told of.
TEST_F(PatientReads, TheLimitIs600UnlessTheSettingsSayOtherwise) {
  struct Case {
    const char* ini;
    std::size_t limit;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"", 600, {}},
      {"[Service]\nPatientReadsPerMinute=\n", 600, {}},
      {"[Service]\nPatientReadsPerMinute=0\n", 0, {}},
      {"[service]\npatientreadsperminute = 20\n", 20, {}},
      {"[Service]\nPatientReadsPerMinute=-1\n",
       600,
       {"[Service] PatientReadsPerMinute '-1' は 0 以上の整数ではありません。600 を使います。"}},
      {"[Service]\nPatientReadsPerMinute=many\n",
       600,
       {"[Service] PatientReadsPerMinute 'many' は 0 以上の整数ではありません。600 を使います。"}},
  };
  const std::string ini = (scratch_ / "Jokusou.ini").string();
  for (const Case& c : cases) {
    testing_support::RecordingDisplay display;
    data::T_DataModule_PG module(display);
    std::ofstream(ini, std::ios::trunc) << c.ini;
    module.ReadConfiguration(ini);
    EXPECT_EQ(module.PatientReadsPerMinute(), c.limit) << c.ini;
    EXPECT_EQ(display.Messages(), c.told) << c.ini;
  }
}

// 600 distinct numbers are answered, the 601st is not; with 0 a client may read as many as it asks for.
TEST_F(PatientReads, TheDefaultLetsIn600NumbersAMinuteAndZeroAny) {
  Serve("wound", "patient");
  for (int number = 1; number <= 600; ++number)
    ASSERT_EQ(Get(port_, "/PatientInfo?Request=" + std::to_string(number)).status, 200) << number;
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=601").status, 429);

  Serve("wound", "patient", "[Service]\nPatientReadsPerMinute=0\n");
  for (int number = 1; number <= 700; ++number)
    ASSERT_EQ(Get(port_, "/PatientInfo?Request=" + std::to_string(number)).status, 200) << number;
}

}  // namespace
}  // namespace web_tests
