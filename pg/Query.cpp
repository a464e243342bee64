#include "pg/Query.h"

#include <cstdio>
#include <functional>

#include "pg/EDatabaseError.h"
#include "pg/NamedParameters.h"

namespace pg {

Query::Query(Connection& connection, std::string statement, std::vector<ColumnDeclaration> columns)
    : FConnection(connection), FStatement(std::move(statement)), FColumns(std::move(columns)) {
  NumberedStatement numbered = NumberParameters(FStatement);
  FNumberedText = std::move(numbered.text);
  FParamNames = std::move(numbered.names);
  char name[32];
  std::snprintf(name, sizeof name, "bedsore_%zx", std::hash<std::string>{}(FNumberedText));
  FStatementName = name;
}

Query::~Query() = default;

std::size_t Query::ParameterIndex(std::string_view name) const {
  for (std::size_t i = 0; i < FParamNames.size(); ++i)
    if (SameParameterName(FParamNames[i], name)) return i;
  throw EDatabaseError("parameter '" + std::string(name) + "' not found");
}

}  // namespace pg
