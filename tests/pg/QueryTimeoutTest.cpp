#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "pg/Connection.h"
#include "pg/EDatabaseError.h"
#include "pg/Query.h"
#include "pg/QueryRun.h"
#include "rtl/UniqueFd.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RunAlone.h"
#include "tests/support/SecondSession.h"

namespace {

using testing_support::PgCluster;
using Clock = std::chrono::steady_clock;

// Stands between the client and the cluster on 127.0.0.2 at the cluster's port, passing bytes both ways,
// until it is told to freeze: from then on the open connection gets nothing more through in either
// direction, as with a server that hangs or a network that drops everything. A new connection passes again.
class FreezingProxy {
 public:
  FreezingProxy() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(2);
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.Get(), 4) != 0)
      throw std::runtime_error("the proxy cannot listen on 127.0.0.2");
    thread_ = std::thread([this] { Run(); });
  }
  ~FreezingProxy() {
    stop_ = true;
    thread_.join();
  }

  void Freeze() { frozen_ = true; }

 private:
  sockaddr_in Loopback(int last) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PgCluster::Shared().Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + std::uint32_t(last));
    return address;
  }

  void ClosePair() {
    client_.Reset();
    server_.Reset();
  }

  void Run() {
    while (!stop_) {
      const bool passing = client_ && !frozen_;
      pollfd waiting[3] = {{listener_.Get(), POLLIN, 0},
                           {client_.Get(), short(passing ? POLLIN : 0), 0},
                           {server_.Get(), short(passing ? POLLIN : 0), 0}};
      if (::poll(waiting, 3, 50) <= 0) continue;
      if (waiting[0].revents & POLLIN) {
        ClosePair();
        frozen_ = false;
        client_.Reset(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        server_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in cluster = Loopback(1);
        if (::connect(server_.Get(), reinterpret_cast<sockaddr*>(&cluster), sizeof cluster) != 0) ClosePair();
        continue;
      }
      if (!passing) continue;
      if ((waiting[1].revents && !Pass(client_.Get(), server_.Get())) ||
          (waiting[2].revents && !Pass(server_.Get(), client_.Get())))
        ClosePair();
    }
  }

  static bool Pass(int from, int to) {
    char buffer[16384];
    ssize_t received = ::recv(from, buffer, sizeof buffer, 0);
    return received > 0 && ::send(to, buffer, std::size_t(received), MSG_NOSIGNAL) == received;
  }

  rtl::UniqueFd listener_;
  rtl::UniqueFd client_, server_;
  std::atomic<bool> stop_ = false, frozen_ = false;
  std::thread thread_;
};

class QueryTimeout : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    PgCluster::Shared().CreateDatabase("pg_timeout", R"sql(
      CREATE TABLE "Rows" ("Id" integer PRIMARY KEY, "Name" character varying(10));
      INSERT INTO "Rows" VALUES (1, 'one');
    )sql");
  }

  void SetUp() override {
    connection.Settings = {.server = "127.0.0.1",
                           .database = "pg_timeout",
                           .user = PgCluster::kUser,
                           .password = rtl::SecretText(PgCluster::Shared().Password())};
    connection.QueryTimeout = std::chrono::seconds(1);
  }

  std::string ReadName() { return testing_support::RunAlone(query).Text(0); }

  // Reads and expects the time-out: returns how long it took.
  Clock::duration ReadTimingOut() {
    const auto start = Clock::now();
    try {
      ReadName();
      ADD_FAILURE() << "the query was answered";
    } catch (const pg::EDatabaseError& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "the database server gave no answer within 1 s; the query was cancelled and the connection "
                "closed");
    }
    EXPECT_FALSE(connection.Connected());
    return Clock::now() - start;
  }

  pg::ClientLibrary library;
  pg::Connection connection{library};
  pg::Query query{
      connection, "SELECT \"Name\" FROM \"Rows\" WHERE \"Id\" = 1", {{"Name", pg::ColumnKind::Text}}};
};

// Another session holds the table locked: the query waits for the lock until the time-out, then the server
// has cancelled it (nothing waits for the lock any more) and the connection is closed. Once the lock is gone
// the same query connects again and reads.
TEST_F(QueryTimeout, AQueryWaitingForALockIsCancelledAtTheTimeOut) {
  ASSERT_EQ(ReadName(), "one");
  testing_support::SecondSession holder("pg_timeout");
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE \"Rows\" IN ACCESS EXCLUSIVE MODE");

  const auto took = ReadTimingOut();
  EXPECT_GE(took, std::chrono::milliseconds(950));  // the server's clock may run a little ahead of ours
  EXPECT_LT(took, std::chrono::seconds(20));        // only a bound against hanging

  pg::Query waiting(holder.Connection(),
                    "SELECT count(*)::integer AS \"Waiting\" FROM pg_locks WHERE NOT granted",
                    {{"Waiting", pg::ColumnKind::Integer}});
  EXPECT_EQ(testing_support::RunAlone(waiting).Integer(0), 0);
  holder.Run("ROLLBACK");
  EXPECT_EQ(ReadName(), "one");
  EXPECT_TRUE(connection.Connected());
}

// A run whose own deadline comes before the query time-out (its request waited for its turn) is given up at
// that deadline: the connection is closed, and the server, which notices that within a second, stops the
// statement long before its own time-out would have.
TEST_F(QueryTimeout, ARunsOwnDeadlineGivesItsStatementUpAndTheServerStopsIt) {
  connection.QueryTimeout = std::chrono::seconds(20);
  ASSERT_EQ(ReadName(), "one");
  testing_support::SecondSession holder("pg_timeout");
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE \"Rows\" IN ACCESS EXCLUSIVE MODE");
  pg::Query waiting(holder.Connection(),
                    "SELECT count(*)::integer AS \"Waiting\" FROM pg_locks WHERE NOT granted",
                    {{"Waiting", pg::ColumnKind::Integer}});
  const auto waitingStatements = [&] { return testing_support::RunAlone(waiting).Integer(0); };

  pg::QueryRun run(query);
  const auto start = Clock::now();
  run.Deadline = start + std::chrono::seconds(1);
  pg::QueryRun* runs[] = {&run};
  connection.RunTogether(runs);
  const auto givenUp = Clock::now();
  EXPECT_GE(givenUp - start, std::chrono::milliseconds(990));
  EXPECT_LT(givenUp - start, std::chrono::seconds(10));  // only a bound against the query time-out
  EXPECT_THROW(run.Result(), pg::EDatabaseError);
  EXPECT_FALSE(connection.Connected());

  while (waitingStatements() > 0 && Clock::now() - givenUp < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waitingStatements(), 0);
  EXPECT_LT(Clock::now() - givenUp, std::chrono::seconds(10))
      << "the statement ran on until the server's time-out";
  holder.Run("ROLLBACK");
  EXPECT_EQ(ReadName(), "one");
}

// The server (or the network to it) goes silent in the middle of a session: no cancellation can reach it,
// so this side gives the connection up a moment after the time-out. The next use connects again.
TEST_F(QueryTimeout, ASilentServerIsGivenUpAfterTheTimeOut) {
  FreezingProxy proxy;
  connection.Settings.server = "127.0.0.2";
  ASSERT_EQ(ReadName(), "one");
  proxy.Freeze();
  const auto took = ReadTimingOut();
  EXPECT_GE(took, std::chrono::seconds(1) + pg::Connection::kCancelGrace);
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(ReadName(), "one");
}

// TCP connections probe an idle server and give up on unacknowledged data, so that a server gone from the
// network is noticed rather than waited for.
TEST_F(QueryTimeout, TcpConnectionsProbeForAVanishedServer) {
  connection.Open();
  const int socket = connection.Socket();
  ASSERT_GE(socket, 0);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(socket, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_GT(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);  // the kernel's default is none
}

}  // namespace
