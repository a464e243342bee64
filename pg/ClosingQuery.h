#pragma once

#include "pg/Query.h"

namespace pg {

// Closes a query when the scope ends, also when opening it or reading its rows failed.
class ClosingQuery {
 public:
  explicit ClosingQuery(Query& query) : FQuery(query) {}
  ~ClosingQuery() { FQuery.Close(); }
  ClosingQuery(const ClosingQuery&) = delete;
  ClosingQuery& operator=(const ClosingQuery&) = delete;

 private:
  Query& FQuery;
};

}  // namespace pg
