#include <gtest/gtest.h>

#include <chrono>

#include "pg/Connection.h"
#include "pg/EDatabaseError.h"
#include "pg/Query.h"
#include "pg/QueryRun.h"
#include "tests/support/BlackHole.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RunAlone.h"
#include "tests/support/SecondSession.h"

namespace {

using testing_support::PgCluster;
using testing_support::RunAlone;

class PgLayer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgCluster::Shared().CreateDatabase("pg_layer", R"sql(
      CREATE TABLE "Kinds" (
        "Id" integer PRIMARY KEY,
        "Fixed" character(10), "Varying" character varying(20), "Unbounded" text, "Unsized" character varying,
        "Small" smallint, "Normal" integer, "Big" bigint,
        "Day" date, "Stamp" timestamp);
      INSERT INTO "Kinds" VALUES
        (1, 'ab', 'ひらがな  ', 'x', 'y', -7, 2147483647, 1, '2000-01-01', now()),
        (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
        (3, '  lead', 'a b ', '', '', 32767, -2147483648, 0, '1899-12-30', now()),
        (4, 'x', 'y', '', '', 0, 0, 0, '2024-02-29', now()),
        (5, 'x', 'y', '', '', 0, 0, 0, '1868-01-01', now()),
        (6, 'x', 'y', '', '', 0, 0, 0, '0001-01-01', now());
    )sql");
  }

  void SetUp() override {
    connection.Settings = {.server = "127.0.0.1",
                           .database = "pg_layer",
                           .user = PgCluster::kUser,
                           .password = rtl::SecretText(PgCluster::Shared().Password())};
  }

  pg::ClientLibrary library;
  pg::Connection connection{library};
};

std::string SelectById(const std::string& columns) {
  return "SELECT " + columns + " FROM \"Kinds\" WHERE \"Id\" = :id ORDER BY \"Id\"";
}

TEST_F(PgLayer, ReadsDeclaredColumnsWithBlanksCutAndNullsAsEmpty) {
  pg::Query query(connection, SelectById("\"Fixed\", \"Varying\", \"Small\", \"Normal\", \"Day\""),
                  {{"Fixed", pg::ColumnKind::Text},
                   {"Varying", pg::ColumnKind::Text},
                   {"Small", pg::ColumnKind::Integer},
                   {"Normal", pg::ColumnKind::Integer},
                   {"Day", pg::ColumnKind::Date}});
  struct Row {
    int id;
    std::string fixed, varying;
    int small, normal;
    rtl::DateTime day;
  };
  const Row rows[] = {
      {1, "ab", "ひらがな", -7, 2147483647, {2000, 1, 1}},
      {2, "", "", 0, 0, rtl::kZeroDateTime},
      {3, "  lead", "a b", 32767, -2147483647 - 1, {1899, 12, 30}},
      {4, "x", "y", 0, 0, {2024, 2, 29}},
      {5, "x", "y", 0, 0, {1868, 1, 1}},
      {6, "x", "y", 0, 0, {1, 1, 1}},
  };
  for (const Row& row : rows) {
    pg::Rows read = RunAlone(query, {{"ID", row.id}});
    ASSERT_EQ(read.RecordCount(), 1) << row.id;
    EXPECT_EQ(read.Text(0), row.fixed) << row.id;
    EXPECT_EQ(read.Text(1), row.varying) << row.id;
    EXPECT_EQ(read.Integer(2), row.small) << row.id;
    EXPECT_EQ(read.Integer(3), row.normal) << row.id;
    EXPECT_EQ(read.Date(4), row.day) << row.id;
    read.Next();
    EXPECT_TRUE(read.Eof());
  }
}

TEST_F(PgLayer, AResultColumnOfAnotherKindFailsTheRun) {
  struct Case {
    const char* column;
    pg::ColumnKind kind;
    const char* found;
  };
  const Case cases[] = {
      {"Unbounded", pg::ColumnKind::Text, "is text"},
      {"Unsized", pg::ColumnKind::Text, "character varying without a length"},
      {"Big", pg::ColumnKind::Integer, "is bigint"},
      {"Stamp", pg::ColumnKind::Date, "is timestamp"},
      {"Normal", pg::ColumnKind::Text, "is integer"},
      {"Fixed", pg::ColumnKind::Date, "is character"},
  };
  for (const Case& c : cases) {
    pg::Query query(connection, SelectById("\"" + std::string(c.column) + "\""), {{c.column, c.kind}});
    try {
      RunAlone(query, {{"id", 1}});
      ADD_FAILURE() << c.column << " was accepted";
    } catch (const pg::EDatabaseError& failure) {
      const std::string message = failure.what();
      EXPECT_NE(message.find("'" + std::string(c.column) + "'"), std::string::npos) << message;
      EXPECT_NE(message.find(c.found), std::string::npos) << message;
    }
  }
  pg::Query missing(connection, SelectById("\"Fixed\""), {{"Varying", pg::ColumnKind::Text}});
  EXPECT_THROW(RunAlone(missing, {{"id", 1}}), pg::EDatabaseError);
}

TEST_F(PgLayer, ParameterValuesNeverBecomeStatementText) {
  pg::Query query(connection, SelectById("\"Fixed\""), {{"Fixed", pg::ColumnKind::Text}});
  EXPECT_THROW(pg::QueryRun(query).SetInteger("other", 1), pg::EDatabaseError);
  // The statement is prepared once; a new value runs the same statement.
  for (int id : {1, 99, 3}) EXPECT_EQ(RunAlone(query, {{"id", id}}).RecordCount(), id == 99 ? 0 : 1) << id;
}

// The message of the failure to open; a failure of the test when it opens.
std::string FailureToOpen(pg::Connection& connection) {
  try {
    connection.Open();
  } catch (const pg::EDatabaseError& failure) {
    return failure.what();
  }
  ADD_FAILURE() << "connected";
  return "";
}

// Opening fails for the wrong password, and the failure's message does not show it.
void ExpectPasswordRefusedUnshown(pg::Connection& connection, const std::string& password) {
  const std::string message = FailureToOpen(connection);
  EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
  EXPECT_EQ(message.find(password), std::string::npos) << message;
}

TEST_F(PgLayer, ConnectsThroughAddressNameOrSocketFolderAndNeverShowsThePassword) {
  for (const std::string& server :
       {std::string("127.0.0.1"), std::string("localhost"), PgCluster::Shared().SocketDirectory()}) {
    connection.Settings.server = server;
    EXPECT_NO_THROW(connection.Open()) << server;
    EXPECT_TRUE(connection.Connected());
    connection.Close();
  }
  connection.Settings.password = rtl::SecretText("wrong-secret-123");
  connection.Settings.server = "127.0.0.1";
  ExpectPasswordRefusedUnshown(connection, "wrong-secret-123");
  EXPECT_FALSE(connection.Connected());
  connection.Settings.user = "";  // blank: the library's default user, which has no role here
  connection.Settings.password = rtl::SecretText();
  EXPECT_THROW(connection.Open(), pg::EDatabaseError);
}

// Several servers of one database: the first that answers serves, whether it comes first or not (nothing
// listens on 127.0.0.2 and 127.0.0.3 at the cluster's port); when none answers, the message names each and
// still not the password.
TEST_F(PgLayer, ASeriesOfServersIsTriedInTurnAndNeverShowsThePassword) {
  pg::Query query(connection, "SELECT inet_server_addr()::varchar(64) AS \"Address\"",
                  {{"Address", pg::ColumnKind::Text}});
  for (const std::string server : {"127.0.0.2,127.0.0.1", " 127.0.0.3 , localhost ", "127.0.0.1,127.0.0.2"}) {
    SCOPED_TRACE(server);
    connection.Settings.server = server;
    std::string address;
    ASSERT_NO_THROW(address = RunAlone(query).Text(0));
    EXPECT_TRUE(address == "127.0.0.1/32" || address == "::1/128") << address;
    connection.Close();
  }
  connection.Settings.password = rtl::SecretText("wrong-secret-123");
  connection.Settings.server = "127.0.0.2,127.0.0.3";
  const std::string unanswered = FailureToOpen(connection);
  EXPECT_NE(unanswered.find("127.0.0.2"), std::string::npos) << unanswered;
  EXPECT_NE(unanswered.find("127.0.0.3"), std::string::npos) << unanswered;
  EXPECT_EQ(unanswered.find("wrong-secret-123"), std::string::npos) << unanswered;
  connection.Settings.server = "127.0.0.2,127.0.0.1";
  ExpectPasswordRefusedUnshown(connection, "wrong-secret-123");
}

// With several servers listed, a standby serves even when the primary comes first; one server named alone
// is used as it always was; without a standby the primary serves.
TEST_F(PgLayer, AStandbyServesWhenSeveralServersAreListedAndThePrimaryOtherwise) {
  PgCluster::Shared().StartStandby("127.0.0.2");
  pg::Query query(
      connection,
      "SELECT pg_is_in_recovery()::varchar(8) AS \"Standby\", inet_server_addr()::varchar(64) AS \"Address\"",
      {{"Standby", pg::ColumnKind::Text}, {"Address", pg::ColumnKind::Text}});
  const auto servedBy = [&](const std::string& server) {
    connection.Settings.server = server;
    const pg::Rows read = RunAlone(query);
    const std::string answer = read.Text(0) + " " + read.Text(1);
    connection.Close();
    return answer;
  };
  EXPECT_EQ(servedBy("127.0.0.1,127.0.0.2"), "true 127.0.0.2/32");
  EXPECT_EQ(servedBy("127.0.0.2,127.0.0.1"), "true 127.0.0.2/32");
  EXPECT_EQ(servedBy("127.0.0.1"), "false 127.0.0.1/32");
  PgCluster::Shared().StopStandby();
  EXPECT_EQ(servedBy("127.0.0.2,127.0.0.1"), "false 127.0.0.1/32");
}

// The first of two servers takes no connection and refuses none (a host switched off): the first connection
// waits the connect time-out for it, then takes the second; connecting again soon after does not wait for it,
// and a connection made with the first one alone still tries it.
TEST_F(PgLayer, AServerThatDidNotAnswerIsTriedLastForAWhile) {
  const testing_support::BlackHole unanswering("127.0.0.2", PgCluster::Shared().Port());
  connection.ConnectTimeoutSeconds = 2;
  connection.Settings.server = "127.0.0.2,127.0.0.1";
  const auto timeOpening = [&] {
    const auto start = std::chrono::steady_clock::now();
    connection.Open();
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timeOpening(), std::chrono::milliseconds(1900));
  EXPECT_TRUE(connection.Connected());
  connection.Close();
  EXPECT_LT(timeOpening(), std::chrono::seconds(2)) << "the unanswering server was waited for again";
  EXPECT_TRUE(connection.Connected());
  connection.Close();
  connection.Settings.server = "127.0.0.2";
  const std::string unanswered = FailureToOpen(connection);
  EXPECT_NE(unanswered.find("timeout expired"), std::string::npos) << unanswered;
  EXPECT_NE(unanswered.find("127.0.0.2"), std::string::npos) << unanswered;
}

// The server ends a session while it is idle (an administrator, a restart of the server in between): the next
// query finds it ended before sending anything, connects again and is answered.
TEST_F(PgLayer, ASessionTheServerEndedWhileIdleIsMadeAgainBeforeAQuery) {
  pg::Query query(connection, "SELECT pg_backend_pid() AS \"Session\"",
                  {{"Session", pg::ColumnKind::Integer}});
  const auto session = [&] { return RunAlone(query).Integer(0); };
  const std::int32_t first = session();
  testing_support::SecondSession administrator("pg_layer");
  pg::Query terminate(administrator.Connection(),
                      "SELECT pg_terminate_backend(:session, 5000)::varchar(5) AS \"Ended\"",
                      {{"Ended", pg::ColumnKind::Text}});
  ASSERT_EQ(RunAlone(terminate, {{"session", first}}).Text(0), "true");
  std::int32_t second = 0;
  EXPECT_NO_THROW(second = session());
  EXPECT_NE(second, first);
}

TEST_F(PgLayer, AQueryReconnectsAfterTheServerWentAwayAndCameBack) {
  pg::Query query(connection, SelectById("\"Fixed\""), {{"Fixed", pg::ColumnKind::Text}});
  auto readOnce = [&] { return RunAlone(query, {{"id", 1}}).Text(0); };
  EXPECT_EQ(readOnce(), "ab");
  PgCluster::Shared().Stop();
  EXPECT_THROW(readOnce(), pg::EDatabaseError);  // finds the session ended, and cannot connect again
  EXPECT_FALSE(connection.Connected());
  EXPECT_THROW(readOnce(), pg::EDatabaseError);  // cannot connect while down
  PgCluster::Shared().Start();
  EXPECT_EQ(readOnce(), "ab");  // connects again and prepares again
  EXPECT_TRUE(connection.Connected());
}

}  // namespace
