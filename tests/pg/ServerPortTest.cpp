#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "pg/Connection.h"
#include "pg/EDatabaseError.h"
#include "tests/support/HttpClient.h"
#include "tests/support/PgCluster.h"

namespace {

using testing_support::PgCluster;

// PGPORT as a case wants it, put back afterwards (the cluster sets it for the rest of the tests).
class ScopedPgPort {
 public:
  explicit ScopedPgPort(const std::optional<std::string>& value) : old_(std::getenv("PGPORT")) {
    if (value)
      ::setenv("PGPORT", value->c_str(), 1);
    else
      ::unsetenv("PGPORT");
  }
  ~ScopedPgPort() { ::setenv("PGPORT", old_.c_str(), 1); }

 private:
  std::string old_;
};

struct ServerCase {
  std::string server;  // "{P}" stands for the cluster's port, "{Q}" for a port nothing listens on
  std::string port;    // the settings' Port
  bool pgPortIsTheCluster;
  std::string failure;  // a part of the message; empty: it connects
};

std::string Filled(std::string text, const std::string& clusterPort, const std::string& closedPort) {
  for (const auto& [mark, value] :
       {std::pair{std::string("{P}"), clusterPort}, {std::string("{Q}"), closedPort}})
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  return text;
}

class ServerPort : public testing::TestWithParam<ServerCase> {};

// The test cluster listens on a port of its own, never 5432: a connection only succeeds with the port the
// settings give it.
TEST_P(ServerPort, IsTakenFromTheServerTheSettingOrTheLibraryDefault) {
  const ServerCase& given = GetParam();
  PgCluster& cluster = PgCluster::Shared();
  const std::string clusterPort = std::to_string(cluster.Port());
  const std::string closedPort = std::to_string(testing_support::FreePort());
  const ScopedPgPort pgPort(given.pgPortIsTheCluster ? std::optional(clusterPort) : std::nullopt);
  pg::ClientLibrary library;
  pg::Connection connection(library);
  connection.Settings = {.server = Filled(given.server, clusterPort, closedPort),
                         .database = "postgres",
                         .user = PgCluster::kUser,
                         .password = rtl::SecretText(cluster.Password()),
                         .port = Filled(given.port, clusterPort, closedPort)};
  if (given.failure.empty()) {
    EXPECT_NO_THROW(connection.Open());
    EXPECT_TRUE(connection.Connected());
    return;
  }
  try {
    connection.Open();
    ADD_FAILURE() << "connected";
  } catch (const pg::EDatabaseError& failure) {
    EXPECT_NE(std::string(failure.what()).find(Filled(given.failure, clusterPort, closedPort)),
              std::string::npos)
        << failure.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ServerPort,
    testing::Values(
        ServerCase{"127.0.0.1:{P}", "", false, ""}, ServerCase{"127.0.0.1", "{P}", false, ""},
        ServerCase{"127.0.0.1:{P}", "{Q}", false, ""},
        // In a list, a server without a port of its own takes the settings' Port, else the library's default.
        ServerCase{"127.0.0.2:{Q}, 127.0.0.1", "{P}", false, ""},
        ServerCase{"127.0.0.2:{Q}, 127.0.0.1", "", true, ""},
        ServerCase{"127.0.0.1:{Q}", "", true, "port {Q} failed"},
        ServerCase{"[::1]:{Q}", "", true, "\"::1\", port {Q} failed"},
        ServerCase{"db.example:5x", "", true,
                   "server \"db.example:5x\": \"5x\" is not a port number (1 to 65535)"},
        ServerCase{"db.example:70000", "", true, "\"70000\" is not a port number"},
        ServerCase{"[::1:{P}", "", true,
                   "server \"[::1:{P}\": an IPv6 address in brackets needs its closing \"]\""},
        ServerCase{"[::1]{P}", "", true, "only \":port\" may follow \"]\""},
        ServerCase{"127.0.0.1", "0", true, "Port: \"0\" is not a port number (1 to 65535)"}));

}  // namespace
