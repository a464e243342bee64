/*
 * Runs one parametrised test for each connection fault. Each run writes an ini naming the server,
 * both databases, the client library and a password, then expects DataModuleCreate to throw
 * rtl::Exception. The password must appear neither in that exception's text nor in any label the
 * display recorded. The failed module is then put behind an HttpServer, and three endpoints must
 * each answer 500 with the error page and without the password anywhere in the raw answer. Last,
 * the display's messages are checked the same way.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "data/DataModule_PG.h"
#include "http/HttpServer.h"
#include "rtl/Exception.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/ScratchFolder.h"
#include "web/WebModule1.h"

namespace fault {
namespace {

using testing_support::PgCluster;

// rightPassword picks the cluster's real password; every fault but WrongPassword uses it, so the
// failure there comes from the host, the databases or the client library.
struct ConnectionFault {
  const char* name;
  std::string server;
  std::string woundDatabase;
  std::string patientDatabase;
  std::string pgClient;
  bool rightPassword;
};

// Keeps the test names that ctest lists readable and the same from one build to the next.
void PrintTo(const ConnectionFault& fault, std::ostream* out) {
  *out << fault.name;
}

// The password must not reach the operator's message, a label or an answer, whatever made the connection
// fail. It is one that an error text would show if it were ever copied into one.
class PasswordNeverShown : public testing::TestWithParam<ConnectionFault> {
 protected:
  // Runs once before every instance, so all five share the databases it creates.
  static void SetUpTestSuite() { testing_support::CreateClinicalDatabases("wound", "patient"); }
};

TEST_P(PasswordNeverShown, InTheFailureTheLabelsOrThe500Page) {
  const ConnectionFault& fault = GetParam();
  // Japanese text, quotes, spaces and a key=value piece make this string unlikely to appear
  // anywhere by chance.
  const std::string wrongPassword = "Kq7-ひみつ-password 'x' host=127.0.0.2";
  const std::string password = fault.rightPassword ? PgCluster::Shared().Password() : wrongPassword;
  const testing_support::ScratchFolder folder("bedsore-secrets");
  const std::string ini = (folder / "Jokusou.ini").string();
  testing_support::ClusterDatabaseIni(fault.woundDatabase, fault.patientDatabase, fault.server, password)
      .Set("Database", "PG_Client", fault.pgClient)
      .Set("Picture", "OutputPath", (folder / "Pictures").string())
      .WriteTo(ini);

  testing_support::RecordingDisplay display;
  data::T_DataModule_PG module(display);
  std::string failure;
  // Only rtl::Exception is caught; any other exception escapes and fails the test, and an empty
  // failure means the connection succeeded.
  try {
    module.DataModuleCreate(ini);
  } catch (const rtl::Exception& error) {
    failure = error.what();
  }
  ASSERT_FALSE(failure.empty()) << "connected";
  EXPECT_EQ(failure.find(password), std::string::npos) << failure;
  for (const auto& write : display.LabelWrites()) EXPECT_EQ(write.text.find(password), std::string::npos);

  const data::InstalledDataModule installed(module);
  http::HttpServer server(&web::NewWebModule1);
  // Port 0 lets the system choose a free port, and ListeningPort reads back the one actually
  // bound.
  server.SetDefaultPort(0);
  server.SetActive(true);
  for (const char* target : {"/WardKubunList", "/PatientInfo?Request=1234", "/BedsoreKubunList?Request=1"}) {
    const auto answer = testing_support::Get(server.ListeningPort(), target);
    EXPECT_EQ(answer.status, 500) << target;
    // The search covers raw, so the headers are checked along with the body.
    EXPECT_EQ(answer.raw.find(password), std::string::npos) << answer.raw;
    EXPECT_NE(answer.body.find("Internal Application Error"), std::string::npos) << answer.body;
  }
  server.SetActive(false);
  for (const auto& message : display.Messages()) EXPECT_EQ(message.find(password), std::string::npos);
}

// The generator names each case by its param, for example
// ConnectionFaults/PasswordNeverShown.InTheFailureTheLabelsOrThe500Page/UnknownHost; gtest accepts
// only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(
    ConnectionFaults, PasswordNeverShown,
    testing::Values(ConnectionFault{"WrongPassword", "127.0.0.1", "wound", "patient", "", false},
                    ConnectionFault{"MissingDatabase", "127.0.0.1", "no_such_wound", "no_such_patient", "",
                                    true},
                    ConnectionFault{"UnknownHost", "no-such-host.invalid", "wound", "patient", "", true},
                    ConnectionFault{"NothingListening", "127.0.0.3", "wound", "patient", "", true},
                    ConnectionFault{"MissingClientLibrary", "127.0.0.1", "wound", "patient",
                                    "/nonexistent/libpq.so.5", true}),
    [](const testing::TestParamInfo<ConnectionFault>& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace fault
