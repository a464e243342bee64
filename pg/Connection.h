#pragma once

#include <libpq-fe.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pg/ClientLibrary.h"

namespace pg {

// One connection to a PostgreSQL database, set up by a parameter list of "Name=Value" lines:
// Database, User_Name, Password, Server, CharacterSet, and others the driver accepts and ignores
// (ExtendedMetadata, DriverID). Opening passes the server (as a host address when it is a dotted IPv4
// address), the database, the user and the password, each only when not blank, so that a blank one leaves the
// client library's default; then the client encoding and a connect time-out. It never asks anyone for a
// password.
//
// Not safe for use from several threads at once; its owner serialises access. The client library must outlive
// the connection.
class Connection {
 public:
  explicit Connection(ClientLibrary& library);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::vector<std::string> Params;

  // Connects with the current parameters unless connected. Throws EDatabaseError with the driver's message.
  void Open();
  void Close();
  bool Connected() const { return FConnection != nullptr; }

  // For queries: the live connection, the library's functions, and the statements already prepared on this
  // session (forgotten when the connection closes).
  PGconn* Handle() const { return FConnection.get(); }
  const LibPqFunctions& Functions() const { return *FFunctions; }
  bool IsPrepared(const std::string& statementName) const { return FPrepared.count(statementName) != 0; }
  void MarkPrepared(const std::string& statementName) { FPrepared.insert(statementName); }

  // Called after a failed statement: when the session turned out to be broken, closes it so that the next
  // use connects again. Returns the driver's message for the failure.
  std::string FailureMessage(const char* resultMessage);

  // The value of parameter `name` (any letter case) in Params, or "" when absent.
  std::string Param(const std::string& name) const;

  // Seconds the client library waits for a server that does not answer at connecting.
  static constexpr int kConnectTimeoutSeconds = 10;

 private:
  struct Finisher {
    const LibPqFunctions* functions;
    void operator()(PGconn* connection) const { functions->PQfinish(connection); }
  };

  ClientLibrary& FLibrary;
  const LibPqFunctions* FFunctions = nullptr;
  std::unique_ptr<PGconn, Finisher> FConnection{nullptr, Finisher{nullptr}};
  std::set<std::string> FPrepared;
};

}  // namespace pg
