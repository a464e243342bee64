#include "pg/Query.h"

#include <cstdio>
#include <functional>

#include "pg/EDatabaseError.h"
#include "pg/NamedParameters.h"
#include "pg/QueryRun.h"

namespace pg {

Query::Query(Connection& connection, std::string statement, std::vector<ColumnDeclaration> columns)
    : FConnection(connection), FStatement(std::move(statement)), FColumns(std::move(columns)) {
  NumberedStatement numbered = NumberParameters(FStatement);
  FNumberedText = std::move(numbered.text);
  FParamNames = std::move(numbered.names);
  FParamValues.resize(FParamNames.size());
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

void Query::SetInteger(std::string_view name, std::int32_t value) {
  FParamValues[ParameterIndex(name)] = std::to_string(value);
}

void Query::Open() {
  if (Active()) return;
  QueryRun run(*this);
  QueryRun* runs[] = {&run};
  FConnection.RunTogether(runs);
  FRows.emplace(std::move(run.Result()));
}

void Query::Close() {
  FRows.reset();
}

void Query::Next() {
  if (FRows) FRows->Next();
}

const Rows& Query::CurrentRows() const {
  if (!FRows) throw EDatabaseError("no current row");
  return *FRows;
}

}  // namespace pg
