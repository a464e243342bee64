#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "data/DataModule_PG.h"
#include "pg/ClientLibrary.h"
#include "pg/EDatabaseError.h"
#include "rtl/JsonText.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/DataModuleConnections.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"

namespace {

using testing_support::PgCluster;

const std::string kUnencrypted = "暗号化されていない接続でパスワードを使ってデータベースにログインしました: ";

data::Settings ClusterSettings(const std::string& server) {
  data::Settings settings;
  settings.BedsoreDBServer = settings.PatientDBServer = server;
  settings.BedsoreDBName = "wound_plain";
  settings.PatientDBName = "patient_plain";
  settings.USER_NAME = PgCluster::kUser;
  settings.PASSWD = rtl::SecretText(PgCluster::Shared().Password());
  return settings;
}

std::size_t Mentioning(const std::vector<std::string>& warnings, const std::string& text) {
  return std::size_t(std::count_if(warnings.begin(), warnings.end(), [&](const std::string& warning) {
    return warning.find(text) != std::string::npos;
  }));
}

struct PlainLogin {
  const char* name;
  const char* method;  // how the cluster takes TCP logins
  bool overLocalSocket;
};

void PrintTo(const PlainLogin& login, std::ostream* out) {
  *out << login.name;
}

// A real server that takes the password over plain TCP, in clear text or hashed: whatever the method, the
// password (or what a listener can try guesses against) and the patients' rows cross the network readable.
// Each connection made tells the operator once, at start-up and at each reconnection; a local socket crosses
// no network and tells nothing.
class PasswordWithoutEncryption : public testing::TestWithParam<PlainLogin> {};

TEST_P(PasswordWithoutEncryption, IsToldOnceForEachConnectionMade) {
  const PlainLogin& login = GetParam();
  PgCluster& cluster = PgCluster::Shared();
  cluster.AuthenticateTcpWith(login.method);
  testing_support::CreateClinicalDatabases("wound_plain", "patient_plain");
  const data::Settings settings =
      ClusterSettings(login.overLocalSocket ? cluster.SocketDirectory() : "127.0.0.1");

  testing_support::RecordingDisplay display;
  data::T_DataModule_PG module(display);
  module.Configure(settings);
  module.ConnectionStep(settings);
  EXPECT_EQ(rtl::JsonText(module.GetBedsoreKubunList(0)), R"([{"Kubun":"ゼロ番"}])");
  EXPECT_NE(rtl::JsonText(module.GetPatientInfo(1234)).find("\"PATIENT_ID\":\"1234\""), std::string::npos);
  // A reconnection, as after a lost connection.
  data::DataModuleConnections::BedSore(module).Close();
  EXPECT_EQ(rtl::JsonText(module.GetBedsoreKubunList(0)), R"([{"Kubun":"ゼロ番"}])");

  const std::vector<std::string> warnings = display.Warnings();
  if (login.overLocalSocket) {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  } else {
    const std::string where = ", サーバー 127.0.0.1:" + std::to_string(cluster.Port()) + "。";
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(Mentioning(warnings, kUnencrypted + "データベース wound_plain" + where), 2u) << warnings[0];
    EXPECT_EQ(Mentioning(warnings, kUnencrypted + "データベース patient_plain" + where), 1u) << warnings[1];
    EXPECT_EQ(Mentioning(warnings, "SSLMode=verify-full"), 3u);
    EXPECT_EQ(Mentioning(warnings, cluster.Password()), 0u);
  }
  // Never a message box: it would come back at every reconnection.
  EXPECT_TRUE(display.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Logins, PasswordWithoutEncryption,
                         testing::Values(PlainLogin{"ClearText", "password", false},
                                         PlainLogin{"Md5", "md5", false},
                                         PlainLogin{"Scram", "scram-sha-256", false},
                                         PlainLogin{"LocalSocket", "scram-sha-256", true}),
                         [](const testing::TestParamInfo<PlainLogin>& testCase) {
                           return std::string(testCase.param.name);
                         });

// Where the client library knows require_auth, a server that asks for the password in clear text is refused;
// where it does not, the setting is ignored and the operator is told so once, with the library's release.
TEST(RequireAuth, RefusesAClearTextLoginOrIsToldToBeIgnored) {
  PgCluster& cluster = PgCluster::Shared();
  cluster.AuthenticateTcpWith("password");
  testing_support::CreateClinicalDatabases("wound_plain", "patient_plain");
  data::Settings settings = ClusterSettings("127.0.0.1");
  settings.RequireAuth = "scram-sha-256";
  pg::ClientLibrary library;
  const bool known = library.KnowsKeyword("require_auth");

  testing_support::RecordingDisplay display;
  data::T_DataModule_PG module(display);
  module.Configure(settings);
  const std::string ignored =
      "[Database] RequireAuth=scram-sha-256 は読み込んだクライアントライブラリ (libpq " +
      library.VersionText() + ") では使えないため無視します";
  if (known) {
    try {
      module.ConnectionStep(settings);
      FAIL() << "a clear-text login was accepted under RequireAuth=scram-sha-256";
    } catch (const pg::EDatabaseError& failure) {
      EXPECT_NE(std::string(failure.what()).find("require_auth"), std::string::npos) << failure.what();
    }
    EXPECT_EQ(Mentioning(display.Warnings(), ignored), 0u);
  } else {
    module.ConnectionStep(settings);
    EXPECT_EQ(Mentioning(display.Warnings(), ignored), 1u) << testing::PrintToString(display.Warnings());
    EXPECT_EQ(Mentioning(display.Warnings(), kUnencrypted), 2u);
    data::DataModuleConnections::PatientDB(module).Close();
    module.GetPatientInfo(1234);
    EXPECT_EQ(Mentioning(display.Warnings(), ignored), 1u) << "told again at a reconnection";
  }
}

// A mode the client library does not know fails every connection, naming the setting, rather than passing as
// the default; the letter case of a known one does not matter.
TEST(SslModeSetting, AnUnknownModeFailsEachConnectionAndNamesTheSetting) {
  testing_support::CreateClinicalDatabases("wound_plain", "patient_plain");
  data::Settings settings = ClusterSettings("127.0.0.1");
  settings.SSLMode = "verify_full";
  testing_support::RecordingDisplay display;
  data::T_DataModule_PG module(display);
  try {
    module.ConnectionStep(settings);
    FAIL() << "an unknown SSL mode was accepted";
  } catch (const pg::EDatabaseError& failure) {
    EXPECT_NE(std::string(failure.what()).find("SSLMode \"verify_full\""), std::string::npos)
        << failure.what();
  }
  EXPECT_THROW(module.GetWardKubunList(), pg::EDatabaseError);
  EXPECT_THROW(module.GetPatientInfo(1234), pg::EDatabaseError);

  settings.SSLMode = "Disable";
  module.ConnectionStep(settings);
  EXPECT_EQ(rtl::JsonText(module.GetBedsoreKubunList(0)), R"([{"Kubun":"ゼロ番"}])");
}

}  // namespace
