#pragma once

#include <libpq-fe.h>

#include <functional>

#include "pg/ClientLibrary.h"
#include "pg/Connection.h"
#include "pg/Query.h"

namespace pg {

// What tests reach inside the driver layer and the service never does: a statement of their own on a
// connection, a query's connection, whether the client library has been loaded yet.
class TestHooks {
 public:
  static Connection::Result Exchange(Connection& connection, const std::function<int(PGconn*)>& send) {
    return connection.Exchange(send);
  }
  static void CheckResult(Connection& connection, const Connection::Result& result, ExecStatusType expected) {
    connection.CheckResult(result, expected);
  }
  static Connection& StatementConnection(const Query& query) { return query.StatementConnection(); }
  static bool Loaded(const ClientLibrary& library) { return library.Loaded(); }
};

}  // namespace pg
