#pragma once

#include <string>

#include "pg/ClientLibrary.h"
#include "pg/Connection.h"

namespace testing_support {

// A session of its own on the shared cluster, as the login role, for what another client of the database
// does meanwhile: hold a lock in an open transaction, for one. Closing it ends the transaction.
class SecondSession {
 public:
  explicit SecondSession(const std::string& database);

  // Runs one statement that returns no rows (BEGIN, LOCK TABLE, ROLLBACK); throws pg::EDatabaseError.
  void Run(const std::string& sql);
  pg::Connection& Connection() { return connection_; }

 private:
  pg::ClientLibrary library_;
  pg::Connection connection_{library_};
};

}  // namespace testing_support
