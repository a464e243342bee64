/*
 * A parameterised test runs once for each SSL mode. It points both database connections at the
 * fake server and starts the real program with that server's port. It waits until both connections
 * log an unencrypted login or one database error appears, then stops the program with SIGTERM.
 * Finally it checks what the fake server received and what the journal says.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/host/ClearTextPasswordServer.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/IniText.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

// `sslMode` is written as the ini's SSLMode value; "Default" writes it empty. `passwordSent` says
// whether the impostor should receive the password.
struct ClearTextCase {
  const char* name;
  const char* sslMode;
  bool passwordSent;
};

// gtest prints a parameter with this, so a failure names the case instead of dumping its bytes.
void PrintTo(const ClearTextCase& c, std::ostream* out) {
  *out << c.name;
}

// A server at the databases' address that declines encryption and asks for the password in clear text. Only
// an SSL mode that insists on encryption keeps the password from it; under the others it gets the password,
// and the journal says that a password went without encryption, naming the database and the server.
class PasswordToAServerThatDeclinesEncryption : public testing::TestWithParam<ClearTextCase> {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, when port 8080 is taken.
    if (!port.Free()) GTEST_SKIP() << "another program listens on port 8080";
  }
  host_testing::Port8080 port;
};

TEST_P(PasswordToAServerThatDeclinesEncryption, IsSentOnlyWhereTheSslModeAllowsAPlainConnection) {
  const ClearTextCase& c = GetParam();
  const std::string password = "Harvest-Me-4417";
  // It is started first, so its port is known for the program's environment.
  const host_testing::ClearTextPasswordServer impostor;
  const std::string ini = testing_support::IniText()
                              .Set("Database", "PatientDBServer", "127.0.0.1")
                              .Set("Database", "PatientDBName", "patientdb")
                              .Set("Database", "BedsoreDBServer", "127.0.0.1")
                              .Set("Database", "BedsoreDBName", "bedsoredb")
                              .Set("Database", "USER_NAME", "bedsore")
                              .Set("Database", "PASSWD", password)
                              .Set("Database", "SSLMode", c.sslMode)
                              .Set("Database", "SSLRootCert", "/etc/ssl/certs/ca-certificates.crt")
                              .Set("Picture", "OutputPath", "/tmp")
                              .Text();
  // The PGPORT entry sends the program's database connections to the impostor's port instead of
  // the default.
  host_testing::ServerProcess server("ClearTextPassword", ini, {"PGPORT=" + std::to_string(impostor.Port())});

  // The "<4>" and "<3>" prefixes are journal priorities: warning for the unencrypted login and
  // error for the failure.
  const std::string unencrypted =
      "<4>暗号化されていない接続でパスワードを使ってデータベースにログインしました: ";
  // It counts the output lines that start with the prefix, reading the output afresh on each call.
  const auto count = [&](const std::string& prefix) {
    const auto lines = server.OutputLines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  };
  const std::string failure = "<3>アプリケーションエラー: EDatabaseError: ";
  // The connection step ends with both connections made, or with the first one refused.
  ASSERT_TRUE(host_testing::RunUntil([&] { return count(unencrypted) == 2 || count(failure) == 1; }))
      << server.Output();
  server.Signal(SIGTERM);
  const int status = server.WaitForExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string output = server.Output();
  // The password must never appear in the program's own output, whatever the mode.
  EXPECT_EQ(output.find(password), std::string::npos) << output;
  if (c.passwordSent) {
    // The impostor must have received one password for each database.
    EXPECT_EQ(impostor.Passwords(), (std::vector<std::string>{password, password}));
    const std::string where = ", サーバー 127.0.0.1:" + std::to_string(impostor.Port()) + "。";
    // Each database's warning names it together with the server's address and port exactly once.
    for (const std::string database : {"bedsoredb", "patientdb"})
      EXPECT_EQ(count(unencrypted + "データベース " + database + where), 1) << output;
    EXPECT_EQ(count(failure), 0) << output;
  } else {
    // Refused at the encryption request, before the login began.
    EXPECT_TRUE(impostor.Passwords().empty());
    // No start-up was counted, so the client stopped after the declined encryption request.
    EXPECT_EQ(impostor.Logins(), 0);
    EXPECT_EQ(count(failure), 1) << output;
    // This is the connection library's own refusal text, which is carried into the error line.
    EXPECT_NE(output.find("server does not support SSL, but SSL was required"), std::string::npos) << output;
    EXPECT_EQ(count(unencrypted), 0) << output;
  }
}

// Four modes let the password through and the three that insist on encryption keep it back. Each
// test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    SslModes, PasswordToAServerThatDeclinesEncryption,
    testing::Values(ClearTextCase{"Default", "", true}, ClearTextCase{"Prefer", "prefer", true},
                    ClearTextCase{"Allow", "allow", true}, ClearTextCase{"Disable", "disable", true},
                    ClearTextCase{"Require", "require", false}, ClearTextCase{"VerifyCa", "verify-ca", false},
                    ClearTextCase{"VerifyFull", "verify-full", false}),
    [](const testing::TestParamInfo<ClearTextCase>& testCase) { return std::string(testCase.param.name); });

}  // namespace
