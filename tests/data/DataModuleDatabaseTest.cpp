/*
 * Drives the data module against the shared test cluster's clinical databases and compares each
 * list and patient answer as JSON text. Most tests use the fixture's Create, which writes the INI
 * file and runs the create handler. Others write the file themselves, either to stop after reading
 * the settings or to catch what the create handler throws. The start-up tests drop a database,
 * show which requests fail while it is gone, then create it and show that the same module answers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "data/DataModule_PG.h"
#include "pg/EDatabaseError.h"
#include "rtl/JapaneseDate.h"
#include "rtl/JsonText.h"
#include "tests/data/DataModuleDatabase.h"

namespace data_tests {
namespace {

using testing_support::PgCluster;

TEST_F(DataModuleDatabase, ListsComeInTheStatementsOrderWithBlanksCutAndNullsEmpty) {
  auto module = Create("wound", "patient");
  // JsonText escapes the quote and backslash in the second entry; the last entry comes out as
  // empty text and keeps its place.
  EXPECT_EQ(rtl::JsonText(module->GetWardKubunList()),
            R"([{"WardKubun":"内科"},{"WardKubun":"a\"b\\c"},{"WardKubun":"外科"},{"WardKubun":""}])");
  EXPECT_EQ(rtl::JsonText(module->GetBedsoreBunruiList()),
            R"([{"Bunrui":"頭部"},{"Bunrui":"体幹 背面"},{"Bunrui":"下肢"}])");
  struct Case {
    std::int32_t group;
    const char* list;
  };
  // Groups 2 and -1 give an empty array rather than an error, 0 is an ordinary group, and the
  // inner tab of group 3's third entry is kept and escaped.
  const Case cases[] = {
      {3, R"([{"Kubun":"仙骨部"},{"Kubun":"踵"},{"Kubun":"外\tくるぶし"}])"},
      {1, R"([{"Kubun":"後頭部"},{"Kubun":""}])"},
      {0, R"([{"Kubun":"ゼロ番"}])"},
      {2, "[]"},
      {-1, "[]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtl::JsonText(module->GetBedsoreKubunList(c.group)), c.list) << c.group;
}

// The service may start, and a request come, before the connection step (run beside the window) has begun:
// the request connects by itself, to the databases of the settings, not to the client library's defaults.
TEST_F(DataModuleDatabase, ARequestBeforeTheConnectionStepConnectsWithTheSettings) {
  testing_support::WriteDatabaseIni(iniPath, "wound", "patient");
  data::T_DataModule_PG module(display);
  // Only the settings are read here: no create handler runs before the two requests below, one to
  // each database.
  module.ReadConfiguration(iniPath);
  EXPECT_NE(rtl::JsonText(module.GetWardKubunList()).find(R"({"WardKubun":"内科"})"), std::string::npos);
  EXPECT_NE(rtl::JsonText(module.GetPatientInfo(1234)).find(R"("PATIENT_ID":"1234")"), std::string::npos);
}

TEST_F(DataModuleDatabase, EmptyTablesGiveEmptyLists) {
  auto module = Create("wound_empty", "patient");
  EXPECT_EQ(rtl::JsonText(module->GetWardKubunList()), "[]");
  EXPECT_EQ(rtl::JsonText(module->GetBedsoreBunruiList()), "[]");
  EXPECT_EQ(rtl::JsonText(module->GetBedsoreKubunList(3)), "[]");
}

TEST_F(DataModuleDatabase, APatientIsFoundOrAnsweredEmpty) {
  auto module = Create("wound", "patient");
  const rtl::DateTime today = rtl::Now();
  // The age is today's year minus the birth year, less one before the birthday: on 2 May 2025 a
  // birth on 3 May 1970 gives 2025 - 1970 - 1 = 54.
  auto ageOf = [&](int year, int month, int day) {
    return std::to_string(today.year - year -
                          (today.month < month || (today.month == month && today.day < day)));
  };
  struct Case {
    std::int32_t id;
    std::string answer;
  };
  // The j delimiter lets the raw string hold the age's closing parenthesis followed by a quote,
  // which would end a plain R"( string early.
  auto found = [&](const char* id, const char* furigana, const char* name, const char* bday, std::string age,
                   const char* gender) {
    return std::string(R"({"Result":{"PATIENT_ID":")") + id + R"(","Furigana":")" + furigana +
           R"(","Name":")" + name + R"(","BDay":")" + bday + "(" + age + R"j()","Gender":")j" + gender +
           R"("}})";
  };
  // A missing patient answers PATIENT_ID "0" whatever id was asked for, with no BDay field.
  const std::string notFound = R"({"Result":{"PATIENT_ID":"0","Furigana":"","Name":"","Gender":""}})";
  // Patients 2 and 3 were born on the first days of Heisei and Reiwa, each shown as year 1;
  // patient 4 has an empty reading and name.
  const Case cases[] = {
      {1234, found("1234", "ヤマダ タロウ", "山田 太郎", "昭和45年 5月 3日", ageOf(1970, 5, 3), "男性")},
      {2, found("2", "サトウ ハナコ", "佐藤 花子", "平成1年 1月 8日", ageOf(1989, 1, 8), "女性")},
      {3, found("3", "スズキ ユキ", "鈴木 雪", "令和1年 5月 1日", ageOf(2019, 5, 1), "女性")},
      {4, found("4", "", "", "明治32年 12月 30日", ageOf(1899, 12, 30), "女性")},
      {0, notFound},
      {99, notFound},
  };
  for (const Case& c : cases) EXPECT_EQ(rtl::JsonText(module->GetPatientInfo(c.id)), c.answer) << c.id;
}

TEST_F(DataModuleDatabase, APatientDatabaseMissingAtStartUpFailsOnlyPatientRequestsUntilItExists) {
  // The database is dropped first so that one left over from an earlier run cannot let the
  // start-up succeed.
  PgCluster::Shared().RunSql("postgres", "DROP DATABASE IF EXISTS patient_later;");
  std::unique_ptr<data::T_DataModule_PG> module;
  testing_support::WriteDatabaseIni(iniPath, "wound", "patient_later");
  module = std::make_unique<data::T_DataModule_PG>(display);
  // The create handler throws, yet the module stays usable for the wound database.
  EXPECT_THROW(module->DataModuleCreate(iniPath), pg::EDatabaseError);
  EXPECT_EQ(rtl::JsonText(module->GetBedsoreBunruiList()),
            R"([{"Bunrui":"頭部"},{"Bunrui":"体幹 背面"},{"Bunrui":"下肢"}])");
  EXPECT_THROW(module->GetPatientInfo(1234), pg::EDatabaseError);
  PgCluster::Shared().CreateDatabase("patient_later", testing_support::kPatientDatabaseSql);
  // The same module now connects by itself; the prefix is enough to show a patient was found,
  // since a missing one answers PATIENT_ID 0, and it leaves out the age, which moves with today.
  EXPECT_EQ(rtl::JsonText(module->GetPatientInfo(4)).substr(0, 36),
            R"({"Result":{"PATIENT_ID":"4","Furigan)");
}

// A wound database that is down at start-up must not leave the patient connection without its parameters.
TEST_F(DataModuleDatabase, AWoundDatabaseMissingAtStartUpStillLetsPatientsBeRead) {
  PgCluster::Shared().RunSql("postgres", "DROP DATABASE IF EXISTS wound_later;");
  testing_support::WriteDatabaseIni(iniPath, "wound_later", "patient");
  auto module = std::make_unique<data::T_DataModule_PG>(display);
  try {
    module->DataModuleCreate(iniPath);
    FAIL() << "a missing wound database was accepted";
  } catch (const pg::EDatabaseError& failure) {
    EXPECT_NE(std::string(failure.what()).find("wound_later"), std::string::npos) << failure.what();
  }
  // The labels show what the file says, written before the connections were tried.
  using Write = testing_support::RecordingDisplay::LabelWrite;
  using events::DisplayLabel;
  // SavePath comes last and is written empty.
  EXPECT_EQ(display.LabelWrites(), (std::vector<Write>{{DisplayLabel::ServerPath1, "127.0.0.1"},
                                                       {DisplayLabel::DatabaseName1, "wound_later"},
                                                       {DisplayLabel::ServerPath2, "127.0.0.1"},
                                                       {DisplayLabel::DatabaseName2, "patient"},
                                                       {DisplayLabel::SavePath, ""}}));
  EXPECT_NE(rtl::JsonText(module->GetPatientInfo(1234)).find("山田 太郎"), std::string::npos);
  // Wound requests fail until the database exists, and then the same module answers from the new,
  // empty one.
  EXPECT_THROW(module->GetWardKubunList(), pg::EDatabaseError);
  PgCluster::Shared().CreateDatabase("wound_later", testing_support::kEmptyWoundDatabaseSql);
  EXPECT_EQ(rtl::JsonText(module->GetWardKubunList()), "[]");
}

TEST_F(DataModuleDatabase, TheClientLibraryComesFromPGClientOrTheStandardName) {
  // An empty PGClient and an explicit library path both lead to a working connection.
  for (const std::string& pgClient : {std::string(), std::string("/usr/lib/x86_64-linux-gnu/libpq.so.5")}) {
    auto module = Create("wound", "patient", pgClient);
    EXPECT_EQ(rtl::JsonText(module->GetBedsoreKubunList(0)), R"([{"Kubun":"ゼロ番"}])") << pgClient;
  }
  testing_support::WriteDatabaseIni(iniPath, "wound", "patient", "/nonexistent/libpq.so.5");
  data::T_DataModule_PG module(display);
  try {
    module.DataModuleCreate(iniPath);
    FAIL() << "a missing client library was accepted";
  } catch (const pg::EDatabaseError& failure) {
    EXPECT_NE(std::string(failure.what()).find("/nonexistent/libpq.so.5: cannot open shared object file"),
              std::string::npos)
        << failure.what();
  }
  // After the failed create no output path is set, and requests still throw.
  EXPECT_EQ(module.OutputPath(), "");
  EXPECT_THROW(module.GetWardKubunList(), pg::EDatabaseError);
}

}  // namespace
}  // namespace data_tests
