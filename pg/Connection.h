#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pg/ClientLibrary.h"
#include "pg/EDatabaseError.h"

namespace pg {

class QueryRun;

// Where and as whom a connection logs in, and how it protects the login. A blank field leaves the client
// library's default.
struct ConnectionSettings {
  std::string server;  // a host name, a dotted IPv4 address, a socket folder, or several names with commas
  std::string database;
  std::string user;
  std::string password;
  // The client library's SSL mode: disable, allow, prefer, require, verify-ca or verify-full, in any letter
  // case. Blank leaves the library's default (prefer, unless PGSSLMODE says otherwise); anything else fails
  // every connection, naming SSLMode.
  std::string sslMode{};
  // The file of certificate authorities that vouch for the server's certificate (verify-ca, verify-full).
  std::string sslRootCert{};
  // Which ways the server may ask for the password (the library's require_auth); given only to a library
  // that knows it (release 16 and later), ignored by an older one.
  std::string requireAuth{};
};

// One connection to a PostgreSQL database. Opening passes the server (as a host address when it is a dotted
// IPv4 address), the database, the user and the password, each only when not blank, so that a blank one
// leaves the client library's default; likewise the SSL mode, the certificate authorities and the allowed
// ways of login; then the UTF-8 client encoding, a connect time-out, TCP keepalives that notice a server gone
// from the network while the connection is idle, and the query time-out. It never asks anyone for a
// password.
//
// Every statement runs through the client library's non-blocking interface with a deadline: the server itself
// cancels a statement that runs longer than QueryTimeout, and when no answer at all has come a moment after
// that (a server or a network that went silent), the connection is given up. Either way the connection is
// closed, the statement fails with a message that says so, and the next use connects again.
//
// Several prepared statements may run together: they are sent at once in the client library's pipeline mode,
// so that one round trip to the server answers them all.
//
// Not safe for use from several threads at once; its owner serialises access. The client library must outlive
// the connection.
class Connection {
 public:
  explicit Connection(ClientLibrary& library);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Taken at the next connection.
  ConnectionSettings Settings;

  // Connects with the current settings unless connected. Throws EDatabaseError with the driver's message.
  void Open();
  void Close();
  bool Connected() const { return FConnection != nullptr; }

  // Called on the connecting thread after each connection is opened (at start-up, and at every reconnection
  // of a later use), before its first statement. It must not throw.
  std::function<void()> AfterConnect;
  // Whether the open connection logged in with a password over a network connection that is not encrypted:
  // the password itself, or with md5 or SCRAM what a listener can try guesses against, went readable, as
  // does every row. A local socket crosses no network and is never encrypted, so it does not count.
  bool PasswordWithoutEncryption() const { return FConnection && FPasswordWithoutEncryption; }
  // The server the open connection reached, as the client library names it ("10.1.2.10:5432"): with several
  // servers in the settings, the one that answered.
  std::string ServerReached() const;

  // How long a statement may run before it is cancelled and the connection closed. Taken by the server at the
  // next connection, and by this side at the next statement.
  std::chrono::milliseconds QueryTimeout = kQueryTimeout;
  // Seconds the client library waits for a server that does not answer at connecting (at least 2), taken at
  // the next connection.
  int ConnectTimeoutSeconds = kConnectTimeoutSeconds;

  struct ResultClear {
    const LibPqFunctions* functions;
    void operator()(PGresult* result) const { functions->PQclear(result); }
  };
  using Result = std::unique_ptr<PGresult, ResultClear>;

  // For queries: the library's functions, and the statements already prepared on this session (forgotten
  // when the connection closes).
  const LibPqFunctions& Functions() const { return *FFunctions; }
  bool IsPrepared(const std::string& statementName) const { return FPrepared.count(statementName) != 0; }
  void MarkPrepared(const std::string& statementName) { FPrepared.insert(statementName); }

  // Sends one statement with `send` (a PQsend... call on the open connection) and waits, within the query
  // time-out, for its result, which may be an error result. Throws EDatabaseError when the statement could
  // not be sent, the connection broke, or no answer came in time; the connection is closed then.
  Result Exchange(const std::function<int(PGconn*)>& send);

  // Throws EDatabaseError for a result that is not `expected`, with the driver's message. When the session
  // turned out to be broken, or the server cancelled the statement for running too long, closes it first so
  // that the next use connects again.
  void CheckResult(const Result& result, ExecStatusType expected);

  // Runs each query run, connecting first when closed and preparing each statement once per session, and
  // leaves in each its rows or its failure. With Pipelining (and a client library of release 14 or later)
  // they are sent at once and answered in one round trip, each statement in a transaction of its own as when
  // run alone; otherwise one after another. A run that the connection did not get to, because it was lost
  // (or, one after another, closed at a time-out) before, is left unfinished for the caller to run again; the
  // run the loss met fails with it. Each call finishes at least one run, so a run alone always finishes.
  // Throws nothing of its own: every failure goes to a run.
  //
  // Runs that ask the same (one query, the same values) are asked of the server once, and share its answer:
  // the rows or the failure, or stay unfinished together. That is meant for statements that only read, as
  // this service's do: each run was asked for before any was sent, so the shared answer is as recent as each
  // one's own would have been, and a moment when many clients ask for the same list costs the server one
  // statement.
  void RunTogether(std::span<QueryRun* const> runs);
  // Whether RunTogether sends the runs at once; off, it runs them one after another, a round trip each.
  bool Pipelining = true;

  // The socket of the open connection, or -1.
  int Socket() const;

  // Seconds the client library waits for a server that does not answer at connecting.
  static constexpr int kConnectTimeoutSeconds = 10;
  // How long a statement may run unless QueryTimeout says otherwise.
  static constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(30);
  // How long after the query time-out this side still waits for the server's own cancellation to arrive
  // before it gives the connection up as silent.
  static constexpr std::chrono::milliseconds kCancelGrace = std::chrono::seconds(2);

 private:
  struct Finisher {
    const LibPqFunctions* functions;
    void operator()(PGconn* connection) const { functions->PQfinish(connection); }
  };

  using Clock = std::chrono::steady_clock;

  [[noreturn]] void GiveUp(const std::string& message);
  std::string TimeoutMessage() const;
  std::string BrokenMessage() const;
  // Sends what the client library holds, reading the server's answers meanwhile, so that neither side ever
  // waits on the other's full buffer; gives the connection up at the deadline.
  void SendAll(Clock::time_point deadline);
  // The next result, or null at the end of a statement's results; waits for it until the deadline.
  Result NextResult(Clock::time_point deadline);

  // Why `result` is not `expected`, or nothing when it is; `timedOut` tells a cancellation at the time-out.
  std::optional<EDatabaseError> Failure(const Result& result, ExecStatusType expected, bool& timedOut) const;
  // Whether the open session turned out to be broken.
  bool Broken() const;

  // RunTogether for runs that each ask something else.
  void RunEach(std::span<QueryRun* const> runs);
  void Prepare(const QueryRun& run);
  int SendPrepared(const QueryRun& run);
  void RunOneByOne(std::span<QueryRun* const> runs);
  void RunPipelined(std::span<QueryRun* const> runs);

  ClientLibrary& FLibrary;
  const LibPqFunctions* FFunctions = nullptr;
  std::unique_ptr<PGconn, Finisher> FConnection{nullptr, Finisher{nullptr}};
  std::set<std::string> FPrepared;
  bool FPasswordWithoutEncryption = false;
  // When the statement whose result is checked was sent: a cancellation by the server once the query time-out
  // has passed since then is the time-out's.
  Clock::time_point FSentAt;
};

}  // namespace pg
