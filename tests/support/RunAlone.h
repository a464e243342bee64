#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "pg/Connection.h"
#include "pg/Query.h"
#include "pg/QueryRun.h"
#include "pg/Rows.h"
#include "tests/support/PgTestHooks.h"

namespace testing_support {

// Runs `query` once, alone on its connection, with `values` for its named integer parameters (the others
// null), as the service runs a request's query; gives the rows, or throws what the run failed with.
inline pg::Rows RunAlone(const pg::Query& query,
                         std::initializer_list<std::pair<std::string_view, std::int32_t>> values = {}) {
  pg::QueryRun run(query);
  for (const auto& [name, value] : values) run.SetInteger(name, value);
  pg::QueryRun* runs[] = {&run};
  pg::TestHooks::StatementConnection(query).RunTogether(runs);
  return run.Result();
}

}  // namespace testing_support
