/*
 * Expected JSON bodies for the data actions and a fixture that serves them. The suite creates the
 * test databases once; each test then serves from the wound and patient databases.
 */
#pragma once

#include <string>

#include "tests/support/DataServiceTest.h"
#include "tests/support/PgCluster.h"

namespace web_tests {

// The quote, backslash and empty entries check that names are escaped and kept as they are in the
// JSON text.
inline const std::string kWardList =
    R"({"Result":[{"WardKubun":"内科"},{"WardKubun":"a\"b\\c"},{"WardKubun":"外科"},{"WardKubun":""}]})";
inline const std::string kGroupList =
    R"({"Result":[{"Bunrui":"頭部"},{"Bunrui":"体幹 背面"},{"Bunrui":"下肢"}]})";
inline const std::string kPartsOfGroup0 = R"({"Result":[{"Kubun":"ゼロ番"}]})";
inline const std::string kPartsOfGroup3 =
    R"({"Result":[{"Kubun":"仙骨部"},{"Kubun":"踵"},{"Kubun":"外\tくるぶし"}]})";
inline const std::string kNoPatient = R"({"Result":{"PATIENT_ID":"0","Furigana":"","Name":"","Gender":""}})";
// Only a prefix: the rest of the record is checked separately or compared whole against a fetched
// answer.
inline const std::string kPatient2Prefix =
    R"({"Result":{"PATIENT_ID":"2","Furigana":"サトウ ハナコ","Name":"佐藤 花子","BDay":"平成1年 1月 8日()";

// The real service with the real web module, answering from a data module connected to the test databases.
class DataActions : public testing_support::DataServiceTest {
 protected:
  static void SetUpTestSuite() {
    CreateClinicalDatabases();
    testing_support::PgCluster::Shared().CreateDatabase("wound_text",
                                                        testing_support::kTextColumnWoundDatabaseSql);
  }

  void SetUp() override { Serve("wound", "patient"); }
};

}  // namespace web_tests
