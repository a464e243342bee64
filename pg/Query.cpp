/*
 * Builds a query's numbered text and parameter names once, and names the prepared statement after
 * a hash of that text, so queries with the same numbered text share one prepared name per session.
 */
#include "pg/Query.h"

#include <cstdio>
#include <functional>

#include "pg/EDatabaseError.h"
#include "pg/NamedParameters.h"

namespace pg {

Query::Query(Connection& connection, std::string statement, std::vector<ColumnDeclaration> columns)
    : connection_(connection), statement_(std::move(statement)), columns_(std::move(columns)) {
  NumberedStatement numbered = NumberParameters(statement_);
  numberedText_ = std::move(numbered.text);
  paramNames_ = std::move(numbered.names);
  char name[32];
  std::snprintf(name, sizeof name, "bedsore_%zx", std::hash<std::string>{}(numberedText_));
  statementName_ = name;
}

Query::~Query() = default;

std::size_t Query::ParameterIndex(std::string_view name) const {
  for (std::size_t i = 0; i < paramNames_.size(); ++i)
    if (SameParameterName(paramNames_[i], name)) return i;
  // Names match without regard to ASCII case; an unknown one throws.
  throw EDatabaseError("parameter '" + std::string(name) + "' not found");
}

}  // namespace pg
