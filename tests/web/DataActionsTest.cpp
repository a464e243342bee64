#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "data/DataModule_PG.h"
#include "http/HttpServer.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"
#include "web/WebModule1.h"

namespace {

using testing_support::Get;
using testing_support::PgCluster;

const std::string kWardList =
    R"({"Result":[{"WardKubun":"内科"},{"WardKubun":"a\"b\\c"},{"WardKubun":"外科"},{"WardKubun":""}]})";
const std::string kGroupList = R"({"Result":[{"Bunrui":"頭部"},{"Bunrui":"体幹 背面"},{"Bunrui":"下肢"}]})";
const std::string kPartsOfGroup0 = R"({"Result":[{"Kubun":"ゼロ番"}]})";
const std::string kPartsOfGroup3 =
    R"({"Result":[{"Kubun":"仙骨部"},{"Kubun":"踵"},{"Kubun":"外\tくるぶし"}]})";
const std::string kNoPatient = R"({"Result":{"PATIENT_ID":"0","Furigana":"","Name":"","Gender":""}})";
const std::string kPatient2Prefix =
    R"({"Result":{"PATIENT_ID":"2","Furigana":"サトウ ハナコ","Name":"佐藤 花子","BDay":"平成1年 1月 8日()";

// The real service with the real web module, answering from a data module connected to the test databases.
class DataActions : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgCluster& cluster = PgCluster::Shared();
    cluster.CreateDatabase("wound", testing_support::kWoundDatabaseSql);
    cluster.CreateDatabase("wound_text", testing_support::kTextColumnWoundDatabaseSql);
    cluster.CreateDatabase("patient", testing_support::kPatientDatabaseSql);
  }

  void SetUp() override { Serve("wound"); }

  void Serve(const std::string& woundDatabase) {
    StopServing();
    testing_support::WriteDatabaseIni(iniPath, woundDatabase, "patient");
    module = std::make_unique<data::T_DataModule_PG>(display);
    module->DataModuleCreate(iniPath);
    data::DataModule_PG = module.get();
    server = std::make_unique<http::HttpServer>(web::NewWebModule1);
    port = testing_support::FreePort();
    server->SetDefaultPort(port);
    server->SetActive(true);
  }

  void StopServing() {
    server.reset();
    data::DataModule_PG = nullptr;
    module.reset();
  }

  void TearDown() override {
    StopServing();
    std::filesystem::remove(iniPath);
  }

  testing_support::RecordingDisplay display;
  std::string iniPath =
      (std::filesystem::temp_directory_path() / ("Jokusou-web-" + std::to_string(getpid()) + ".ini"))
          .string();
  std::unique_ptr<data::T_DataModule_PG> module;
  std::unique_ptr<http::HttpServer> server;
  std::uint16_t port = 0;
};

TEST_F(DataActions, ListsAnswerTheirEnvelopeAsJsonText) {
  struct Case {
    const char* target;
    const std::string& body;
  };
  const Case cases[] = {
      {"/WardKubunList", kWardList},
      {"/BedsoreBunruiList", kGroupList},
      {"/BedsoreKubunList?Request=3", kPartsOfGroup3},
      {"/bedsorekubunlist?request=3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=2", R"({"Result":[]})"},
  };
  for (const Case& c : cases) {
    auto answer = Get(port, c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8") << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    EXPECT_EQ(answer.headers["content-length"], std::to_string(c.body.size())) << c.target;
  }
}

TEST_F(DataActions, TheGroupNumberFollowsTheIntegerOr0Rule) {
  struct Case {
    const char* target;
    const std::string& body;
  };
  const Case cases[] = {
      {"/BedsoreKubunList?Request=0x3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=$3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=%243", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=X3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=+3",
       kPartsOfGroup3},  // "+" is a blank here; blanks before the digits are skipped
      {"/BedsoreKubunList?Request=%2B3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=%203", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=3%20", kPartsOfGroup0},
      {"/BedsoreKubunList?Request=abc", kPartsOfGroup0},
      {"/BedsoreKubunList?Request=3.0", kPartsOfGroup0},
      {"/BedsoreKubunList?Request=", kPartsOfGroup0},
      {"/BedsoreKubunList", kPartsOfGroup0},
      {"/BedsoreKubunList?Request=%E3%81%82", kPartsOfGroup0},
      {"/BedsoreKubunList?Request=4294967299", kPartsOfGroup0},
  };
  for (const Case& c : cases) {
    auto answer = Get(port, c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
}

TEST_F(DataActions, PatientInfoAnswersTheRecordOrTheEmptyOne) {
  auto answer = Get(port, "/PatientInfo?Request=2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(answer.body.substr(0, kPatient2Prefix.size()), kPatient2Prefix);
  EXPECT_TRUE(answer.body.ends_with(R"j()","Gender":"女性"}})j")) << answer.body;
  EXPECT_NE(Get(port, "/patientinfo?request=1234").body.find(R"("Gender":"男性")"), std::string::npos);
  for (const char* target : {"/PatientInfo", "/PatientInfo?Request=abc", "/PatientInfo?Request=77"}) {
    answer = Get(port, target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, kNoPatient) << target;
  }
}

TEST_F(DataActions, ATextColumnFailsItsListWithTheErrorPage) {
  Serve("wound_text");
  auto answer = Get(port, "/BedsoreKubunList?Request=1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_NE(answer.body.find("Internal Application Error"), std::string::npos) << answer.body;
  // The query's failure, without the names of the table's columns.
  EXPECT_NE(answer.body.find("データベースの問い合わせに失敗しました (障害番号 "), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("PartName"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("/BedsoreKubunList"), std::string::npos) << answer.body;
  EXPECT_EQ(Get(port, "/WardKubunList").body, R"({"Result":[{"WardKubun":"内科"}]})");
  EXPECT_EQ(Get(port, "/BedsoreBunruiList").body, R"({"Result":[{"Bunrui":"頭部"}]})");
}

TEST_F(DataActions, ADatabaseServerThatGoesAwayAndComesBackIsUsedAgainWithoutRestartingTheService) {
  ASSERT_EQ(Get(port, "/PatientInfo?Request=2").status, 200);
  ASSERT_EQ(Get(port, "/WardKubunList").status, 200);
  PgCluster::Shared().Stop();
  for (int attempt = 0; attempt < 2;
       ++attempt) {  // the first finds the session broken, the second cannot connect
    auto answer = Get(port, "/PatientInfo?Request=2");
    EXPECT_EQ(answer.status, 500) << attempt;
    EXPECT_NE(answer.body.find("Internal Application Error"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(PgCluster::Shared().Password()), std::string::npos) << answer.body;
    EXPECT_EQ(Get(port, "/WardKubunList").status, 500) << attempt;
  }
  PgCluster::Shared().Start();
  auto answer = Get(port, "/PatientInfo?Request=2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.substr(0, kPatient2Prefix.size()), kPatient2Prefix);
  EXPECT_EQ(Get(port, "/WardKubunList").body, kWardList);
}

TEST_F(DataActions, ManyConcurrentRequestsEachGetTheirOwnRightAnswer) {
  const std::string patient2 = Get(port, "/PatientInfo?Request=2").body;
  ASSERT_EQ(patient2.substr(0, kPatient2Prefix.size()), kPatient2Prefix);
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/WardKubunList", kWardList},
      {"/BedsoreBunruiList", kGroupList},
      {"/BedsoreKubunList?Request=3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=0", kPartsOfGroup0},
      {"/PatientInfo?Request=2", patient2},
      {"/PatientInfo?Request=5", kNoPatient},
  };
  constexpr int kThreads = 16;
  constexpr int kRequestsPerThread = 30;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const auto& [target, body] = requests[(t + i) % requests.size()];
        auto answer = Get(port, target);
        if (answer.status != 200 || answer.body != body) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
