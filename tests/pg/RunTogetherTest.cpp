#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg/Connection.h"
#include "pg/EDatabaseError.h"
#include "pg/Query.h"
#include "pg/QueryRun.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RunAlone.h"
#include "tests/support/SecondSession.h"

namespace {

using testing_support::PgCluster;
using Clock = std::chrono::steady_clock;

// Several runs of a few queries on one connection, with values of their own, all sent at once (pipeline mode)
// or one after another.
class RunTogether : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    PgCluster::Shared().CreateDatabase("pg_together", R"sql(
      CREATE TABLE "Parts" ("Id" integer PRIMARY KEY, "GroupId" integer, "Name" character varying(10));
      INSERT INTO "Parts" VALUES (4, 1, 'd'), (1, 1, 'a'), (2, 2, 'b'), (3, 1, 'c'), (5, 3, 'e');
      CREATE SEQUENCE "Asked";
    )sql");
  }

  void SetUp() override {
    connection.Settings = {.server = "127.0.0.1",
                           .database = "pg_together",
                           .user = PgCluster::kUser,
                           .password = rtl::SecretText(PgCluster::Shared().Password())};
    connection.Pipelining = GetParam();
  }

  std::unique_ptr<pg::QueryRun> PartsOf(int group) {
    auto run = std::make_unique<pg::QueryRun>(parts);
    run->SetInteger("group", group);
    return run;
  }
  std::unique_ptr<pg::QueryRun> TenOver(int divisor) {
    auto run = std::make_unique<pg::QueryRun>(ratio);
    run->SetInteger("divisor", divisor);
    return run;
  }

  // A run that does not need the parts table, one that does, and another that does not.
  std::vector<std::unique_ptr<pg::QueryRun>> Runs() {
    std::vector<std::unique_ptr<pg::QueryRun>> runs;
    runs.push_back(TenOver(5));
    runs.push_back(PartsOf(1));
    runs.push_back(TenOver(2));
    return runs;
  }

  void RunAll(const std::vector<std::unique_ptr<pg::QueryRun>>& runs) {
    std::vector<pg::QueryRun*> pointers;
    for (const auto& run : runs) pointers.push_back(run.get());
    connection.RunTogether(pointers);
  }

  // The names of a parts run, or its failure's message.
  static std::string Answer(pg::QueryRun& run) {
    if (!run.Finished()) return "(not run)";
    try {
      pg::Rows& rows = run.Result();
      std::string names;
      for (; !rows.Eof(); rows.Next()) names += rows.Text(0) + ";";
      return names;
    } catch (const pg::EDatabaseError& failure) {
      return failure.what();
    }
  }
  static std::string Ratio(pg::QueryRun& run) {
    if (!run.Finished()) return "(not run)";
    try {
      return std::to_string(run.Result().Integer(0));
    } catch (const pg::EDatabaseError& failure) {
      return failure.what();
    }
  }

  pg::ClientLibrary library;
  pg::Connection connection{library};
  pg::Query parts{connection,
                  "SELECT \"Name\" FROM \"Parts\" WHERE \"GroupId\" = :group ORDER BY \"Id\"",
                  {{"Name", pg::ColumnKind::Text}}};
  pg::Query ratio{
      connection, "SELECT (10 / :divisor)::integer AS \"Ratio\"", {{"Ratio", pg::ColumnKind::Integer}}};
  pg::Query wrongKind{connection, "SELECT \"Name\" FROM \"Parts\"", {{"Name", pg::ColumnKind::Date}}};
};

INSTANTIATE_TEST_SUITE_P(Modes, RunTogether, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Pipelined" : "OneByOne";
                         });

// Runs of the same statements with different values, and some that fail on the server or in the check of
// their columns, each come to their own answer; the failures leave the session open for the next runs.
TEST_P(RunTogether, EachRunComesToItsOwnRowsOrItsOwnFailure) {
  for (int round = 0; round < 2; ++round) {  // the first prepares the statements, the second finds them
    std::vector<std::unique_ptr<pg::QueryRun>> runs;
    runs.push_back(PartsOf(1));
    runs.push_back(TenOver(0));
    runs.push_back(PartsOf(2));
    runs.push_back(std::make_unique<pg::QueryRun>(wrongKind));
    runs.push_back(TenOver(5));
    runs.push_back(PartsOf(99));
    runs.push_back(PartsOf(3));
    runs.push_back(TenOver(3));
    runs.push_back(PartsOf(1));
    RunAll(runs);
    SCOPED_TRACE(round);
    EXPECT_EQ(Answer(*runs[0]), "a;c;d;");
    EXPECT_EQ(Ratio(*runs[1]), "ERROR:  division by zero");
    EXPECT_EQ(Answer(*runs[2]), "b;");
    EXPECT_EQ(Answer(*runs[3]), "Column 'Name' is character varying; expected a date column");
    EXPECT_EQ(Ratio(*runs[4]), "2");
    EXPECT_EQ(Answer(*runs[5]), "");
    EXPECT_EQ(Answer(*runs[6]), "e;");
    EXPECT_EQ(Ratio(*runs[7]), "3");
    EXPECT_EQ(Answer(*runs[8]), "a;c;d;");
    EXPECT_TRUE(connection.Connected());
  }
}

// Runs that ask the same, sent together, come to one statement's answer, each reading the rows on its own, or
// to its failure; a run with another value, or one sent later, to a statement of its own.
TEST_P(RunTogether, RunsThatAskTheSameShareOneStatementsAnswer) {
  pg::Query asked{connection,
                  "SELECT (nextval('\"Asked\"') * 10 + :tag)::integer AS \"Asked\"",
                  {{"Asked", pg::ColumnKind::Integer}}};
  const auto ask = [&](int tag) {
    auto run = std::make_unique<pg::QueryRun>(asked);
    run->SetInteger("tag", tag);
    return run;
  };
  std::vector<std::unique_ptr<pg::QueryRun>> runs;
  runs.push_back(ask(1));
  runs.push_back(TenOver(0));
  runs.push_back(ask(1));
  runs.push_back(ask(2));
  runs.push_back(TenOver(0));
  runs.push_back(ask(1));
  RunAll(runs);
  const int first = std::stoi(Ratio(*runs[0]));  // the sequence's value, then the tag
  EXPECT_EQ(first % 10, 1);
  EXPECT_EQ(Ratio(*runs[2]), std::to_string(first));
  EXPECT_EQ(Ratio(*runs[5]), std::to_string(first));
  const int other = std::stoi(Ratio(*runs[3]));
  EXPECT_EQ(other % 10, 2);
  EXPECT_NE(other / 10, first / 10);
  EXPECT_EQ(Ratio(*runs[1]), "ERROR:  division by zero");
  EXPECT_EQ(Ratio(*runs[4]), "ERROR:  division by zero");

  const auto later = ask(1);
  pg::QueryRun* alone[] = {later.get()};
  connection.RunTogether(alone);
  EXPECT_NE(Ratio(*later), std::to_string(first));
}

// A run whose statement waits for a lock until the server cancels it fails with the time-out; the runs sent
// with it are answered, and the connection is closed afterwards, as after a statement run alone. Run one by
// one, the runs after the cancelled one are left for another time.
TEST_P(RunTogether, AStatementCancelledAtTheTimeOutFailsOnlyItsOwnRun) {
  connection.QueryTimeout = std::chrono::seconds(1);
  const auto runs = Runs();
  RunAll(Runs());  // prepares the statements, which needs the table, before it is locked
  {
    testing_support::SecondSession holder("pg_together");
    holder.Run("BEGIN");
    holder.Run("LOCK TABLE \"Parts\" IN ACCESS EXCLUSIVE MODE");
    const auto start = Clock::now();
    RunAll(runs);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));  // the server's clock may run ahead
  }
  EXPECT_EQ(Ratio(*runs[0]), "2");
  EXPECT_EQ(
      Answer(*runs[1]),
      "the database server gave no answer within 1 s; the query was cancelled and the connection closed");
  EXPECT_EQ(Ratio(*runs[2]), GetParam() ? "5" : "(not run)");
  EXPECT_FALSE(connection.Connected());
}

// The server ends the session while a run waits for a lock: that run fails with the server's words, the run
// before it keeps its answer, the one after it is left unfinished and, run again, connects again and is
// answered.
TEST_P(RunTogether, ALostSessionFailsTheRunItMetAndLeavesTheRestForAnotherTime) {
  const auto runs = Runs();
  RunAll(Runs());
  testing_support::SecondSession holder("pg_together");
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE \"Parts\" IN ACCESS EXCLUSIVE MODE");
  std::thread terminator([&] {
    // Ends the session that waits for the lock, once it waits.
    pg::Query terminate(
        holder.Connection(),
        "SELECT pg_terminate_backend(pid)::varchar(5) AS \"Ended\" FROM pg_locks WHERE NOT granted",
        {{"Ended", pg::ColumnKind::Text}});
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (testing_support::RunAlone(terminate).RecordCount() > 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  RunAll(runs);
  terminator.join();
  holder.Run("ROLLBACK");
  EXPECT_EQ(Ratio(*runs[0]), "2");
  EXPECT_NE(Answer(*runs[1]).find("terminating connection due to administrator command"), std::string::npos)
      << Answer(*runs[1]);
  EXPECT_EQ(Ratio(*runs[2]), "(not run)");
  EXPECT_FALSE(connection.Connected());
  pg::QueryRun* again[] = {runs[2].get()};
  connection.RunTogether(again);
  EXPECT_EQ(Ratio(*runs[2]), "5");
}

}  // namespace
