#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "data/DataModule_PG.h"
#include "data/DatabaseProbe.h"
#include "pg/EDatabaseError.h"
#include "rtl/JsonText.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/ScratchFolder.h"

namespace {

using testing_support::PgCluster;

enum class Authority { None, Right, Wrong };

struct TlsCase {
  const char* name;
  std::string server;
  std::string sslMode;
  Authority authority;
  std::string refusal;  // part of the failure's message, or empty where the connections are made
};

void PrintTo(const TlsCase& c, std::ostream* out) {
  *out << c.name;
}

// A cluster that takes its login role's TCP connections only over TLS (hostssl, scram-sha-256), with a server
// certificate signed by an authority of its own. The settings reach both connections and the probe's new
// sessions: each case expects both to behave alike.
class DatabaseTls : public testing::TestWithParam<TlsCase> {};

TEST_P(DatabaseTls, ConnectsOnlyWhereTheSslModeAndAuthorityAllow) {
  const TlsCase& c = GetParam();
  PgCluster& cluster = PgCluster::Shared();
  const PgCluster::Tls tls = cluster.RequireTls();
  testing_support::CreateClinicalDatabases("wound_tls", "patient_tls");

  const testing_support::ScratchFolder scratch("DatabaseTls");
  const std::string ini = (scratch / "Jokusou.ini").string();
  const std::string authority = c.authority == Authority::Right   ? tls.authority
                                : c.authority == Authority::Wrong ? tls.otherAuthority
                                                                  : "";
  testing_support::ClusterDatabaseIni("wound_tls", "patient_tls", c.server)
      .Set("Database", "SSLMode", c.sslMode)
      .Set("Database", "SSLRootCert", authority)
      .WriteTo(ini);

  testing_support::RecordingDisplay display;
  data::T_DataModule_PG module(display);
  const auto databases = data::ProbeDatabases(data::ReadSettings(ini), data::T_DataModule_PG::kCheckBound);
  ASSERT_EQ(databases.size(), 2u);
  if (c.refusal.empty()) {
    ASSERT_NO_THROW(module.DataModuleCreate(ini));
    EXPECT_EQ(rtl::JsonText(module.GetWardKubunList()),
              R"([{"WardKubun":"内科"},{"WardKubun":"a\"b\\c"},{"WardKubun":"外科"},{"WardKubun":""}])");
    EXPECT_TRUE(rtl::JsonText(module.GetPatientInfo(1234)).starts_with(R"({"Result":{"PATIENT_ID":"1234",)"));
    // Encrypted: nothing to warn of.
    EXPECT_TRUE(display.Warnings().empty()) << display.Warnings().front();
    for (const auto& database : databases) EXPECT_TRUE(database.answered) << database.name;
    return;
  }
  std::string failure;
  try {
    module.DataModuleCreate(ini);
  } catch (const pg::EDatabaseError& error) {
    failure = error.what();
  }
  EXPECT_NE(failure.find(c.refusal), std::string::npos) << failure;
  EXPECT_EQ(failure.find(cluster.Password()), std::string::npos) << failure;
  // A request connects again with the same settings, and is refused again.
  EXPECT_THROW(module.GetWardKubunList(), pg::EDatabaseError);
  EXPECT_THROW(module.GetPatientInfo(1234), pg::EDatabaseError);
  for (const auto& database : databases) EXPECT_FALSE(database.answered) << database.name;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DatabaseTls,
    testing::Values(TlsCase{"VerifyFullByName", "localhost", "verify-full", Authority::Right, ""},
                    // A certificate that names the server by its address is checked against the address.
                    TlsCase{"VerifyFullByAddress", "127.0.0.1", "verify-full", Authority::Right, ""},
                    TlsCase{"VerifyFullWrongAuthority", "localhost", "verify-full", Authority::Wrong,
                            "certificate verify failed"},
                    TlsCase{"VerifyCaWrongAuthority", "127.0.0.1", "verify-ca", Authority::Wrong,
                            "certificate verify failed"},
                    // Encrypted, but nothing says whose certificate it is.
                    TlsCase{"RequireWithoutCheck", "127.0.0.1", "require", Authority::None, ""},
                    TlsCase{"DefaultPrefersEncryption", "127.0.0.1", "", Authority::None, ""},
                    TlsCase{"DisableRefusedByHostssl", "127.0.0.1", "disable", Authority::None,
                            "no encryption"}),
    [](const testing::TestParamInfo<TlsCase>& testCase) { return std::string(testCase.param.name); });

}  // namespace
