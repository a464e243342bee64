#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pg/ClientLibrary.h"

namespace pg {

// Where and as whom a connection logs in. A blank field leaves the client library's default.
struct ConnectionSettings {
  std::string server;  // a host name, a dotted IPv4 address, a socket folder, or several names with commas
  std::string database;
  std::string user;
  std::string password;
};

// One connection to a PostgreSQL database. Opening passes the server (as a host address when it is a dotted
// IPv4 address), the database, the user and the password, each only when not blank, so that a blank one
// leaves the client library's default; then the UTF-8 client encoding, a connect time-out, TCP keepalives
// that notice a server gone from the network while the connection is idle, and the query time-out. It never
// asks anyone for a password.
//
// Every statement runs through the client library's non-blocking interface with a deadline: the server itself
// cancels a statement that runs longer than QueryTimeout, and when no answer at all has come a moment after
// that (a server or a network that went silent), the connection is given up. Either way the connection is
// closed, the statement fails with a message that says so, and the next use connects again.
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

  [[noreturn]] void GiveUp(const std::string& message);
  std::string TimeoutMessage() const;

  ClientLibrary& FLibrary;
  const LibPqFunctions* FFunctions = nullptr;
  std::unique_ptr<PGconn, Finisher> FConnection{nullptr, Finisher{nullptr}};
  std::set<std::string> FPrepared;
  std::chrono::steady_clock::time_point FSentAt;  // when the last statement was sent
};

}  // namespace pg
