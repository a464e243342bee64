/*
 * Checks each data action's HTTP answer against the expected bodies in DataActions.h. The checks
 * cover headers, case-insensitive targets, how the group number is read, the empty patient record,
 * and the error page a failing query gives. Each case is a target paired with its expected body.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/HttpClient.h"
#include "tests/web/DataActions.h"

namespace web_tests {
namespace {

using testing_support::Get;

// A request's target and the body it is answered with.
struct Case {
  const char* target;
  // A reference to an expected body; the inline constants it binds to last for the whole program.
  const std::string& body;
};

TEST_F(DataActions, ListsAnswerTheirEnvelopeAsJsonText) {
  const Case cases[] = {
      {"/WardKubunList", kWardList},
      {"/BedsoreBunruiList", kGroupList},
      {"/BedsoreKubunList?Request=3", kPartsOfGroup3},
      {"/bedsorekubunlist?request=3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=2", R"({"Result":[]})"},
  };
  for (const Case& c : cases) {
    auto answer = Get(port_, c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8") << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    // The length is the UTF-8 byte count of the body, not its character count.
    EXPECT_EQ(answer.headers["content-length"], std::to_string(c.body.size())) << c.target;
  }
}

// Hex works after 0x, $ (also written %24) or X; a trailing blank, a decimal point or no value
// gives group 0. 4294967299 is 2^32 + 3 and gives 0, not 3.
TEST_F(DataActions, TheGroupNumberFollowsTheIntegerOr0Rule) {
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
    auto answer = Get(port_, c.target);
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
}

TEST_F(DataActions, PatientInfoAnswersTheRecordOrTheEmptyOne) {
  auto answer = Get(port_, "/PatientInfo?Request=2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(answer.body.substr(0, kPatient2Prefix.size()), kPatient2Prefix);
  EXPECT_TRUE(answer.body.ends_with(R"j()","Gender":"女性"}})j")) << answer.body;
  EXPECT_NE(Get(port_, "/patientinfo?request=1234").body.find(R"("Gender":"男性")"), std::string::npos);
  // A missing, non-numeric or unknown ID all get the empty record with status 200.
  for (const char* target : {"/PatientInfo", "/PatientInfo?Request=abc", "/PatientInfo?Request=77"}) {
    answer = Get(port_, target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, kNoPatient) << target;
  }
}

TEST_F(DataActions, ATextColumnFailsItsListWithTheErrorPage) {
  // The service is moved to a database whose part column is text, which the list cannot read.
  Serve("wound_text", "patient");
  auto answer = Get(port_, "/BedsoreKubunList?Request=1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_NE(answer.body.find("Internal Application Error"), std::string::npos) << answer.body;
  // The query's failure, without the names of the table's columns.
  EXPECT_NE(answer.body.find("データベースの問い合わせに失敗しました (障害番号 "), std::string::npos)
      << answer.body;
  EXPECT_EQ(answer.body.find("PartName"), std::string::npos) << answer.body;
  // The page names the request path that failed.
  EXPECT_NE(answer.body.find("/BedsoreKubunList"), std::string::npos) << answer.body;
  // The other lists still answer from the same database, with one row each.
  EXPECT_EQ(Get(port_, "/WardKubunList").body, R"({"Result":[{"WardKubun":"内科"}]})");
  EXPECT_EQ(Get(port_, "/BedsoreBunruiList").body, R"({"Result":[{"Bunrui":"頭部"}]})");
}

}  // namespace
}  // namespace web_tests
