/*
 * Opens a pg::Connection of its own to the shared cluster as the login role. Run sends one
 * statement through the unnamed prepared statement, checking both the prepare and the execute.
 */
#include "tests/support/SecondSession.h"

#include "tests/support/PgCluster.h"
#include "tests/support/PgTestHooks.h"

namespace testing_support {

SecondSession::SecondSession(const std::string& database) {
  // Calling Shared() starts the cluster if needed, which sets the PGPORT these settings rely on.
  connection_.Settings = {.server = "127.0.0.1",
                          .database = database,
                          .user = PgCluster::kUser,
                          .password = rtl::SecretText(PgCluster::Shared().Password())};
  connection_.Open();
}

void SecondSession::Run(const std::string& sql) {
  // The unnamed statement of the extended protocol takes any statement, transaction control included.
  auto prepared = pg::TestHooks::Exchange(connection_, [&](PGconn* connection) {
    return connection_.Functions().PQsendPrepare(connection, "", sql.c_str(), 0, nullptr);
  });
  // A failed prepare throws here, so the execute is never sent.
  pg::TestHooks::CheckResult(connection_, prepared, PGRES_COMMAND_OK);
  auto done = pg::TestHooks::Exchange(connection_, [&](PGconn* connection) {
    return connection_.Functions().PQsendQueryPrepared(connection, "", 0, nullptr, nullptr, nullptr, 0);
  });
  pg::TestHooks::CheckResult(connection_, done, PGRES_COMMAND_OK);
}

}  // namespace testing_support
