#include "tests/support/SecondSession.h"

#include "tests/support/PgCluster.h"
#include "tests/support/PgTestHooks.h"

namespace testing_support {

SecondSession::SecondSession(const std::string& database) {
  FConnection.Settings = {.server = "127.0.0.1",
                          .database = database,
                          .user = PgCluster::kUser,
                          .password = rtl::SecretText(PgCluster::Shared().Password())};
  FConnection.Open();
}

void SecondSession::Run(const std::string& sql) {
  // The unnamed statement of the extended protocol takes any statement, transaction control included.
  auto prepared = pg::TestHooks::Exchange(FConnection, [&](PGconn* connection) {
    return FConnection.Functions().PQsendPrepare(connection, "", sql.c_str(), 0, nullptr);
  });
  pg::TestHooks::CheckResult(FConnection, prepared, PGRES_COMMAND_OK);
  auto done = pg::TestHooks::Exchange(FConnection, [&](PGconn* connection) {
    return FConnection.Functions().PQsendQueryPrepared(connection, "", 0, nullptr, nullptr, nullptr, 0);
  });
  pg::TestHooks::CheckResult(FConnection, done, PGRES_COMMAND_OK);
}

}  // namespace testing_support
