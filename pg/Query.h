#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/Connection.h"
#include "pg/Rows.h"
#include "rtl/DateTime.h"

namespace pg {

// One statement with named parameters and declared result columns. The statement is prepared once per
// session of its connection and run with its parameter values sent apart from the text. Opening a query
// whose connection is closed connects first. Not safe for use from several threads at once; a QueryRun
// runs it with values of its own, and any number of those may share the query.
class Query {
 public:
  Query(Connection& connection, std::string statement, std::vector<ColumnDeclaration> columns);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Sets the named parameter (any letter case); throws EDatabaseError for a name the statement lacks.
  void SetInteger(std::string_view name, std::int32_t value);

  // Runs the statement; throws EDatabaseError when connecting or running fails or takes longer than the
  // connection's query time-out, or when the result lacks a declared column or has it with another kind of
  // type. The query stays closed after a failure.
  void Open();
  void Close();
  bool Active() const { return FRows.has_value(); }

  bool Eof() const { return !FRows || FRows->Eof(); }
  void Next();
  int RecordCount() const { return FRows ? FRows->RecordCount() : 0; }

  // Values of the current row, as Rows reads them.
  std::string Text(std::size_t column) const { return CurrentRows().Text(column); }
  std::int32_t Integer(std::size_t column) const { return CurrentRows().Integer(column); }
  rtl::DateTime Date(std::size_t column) const { return CurrentRows().Date(column); }

  const std::string& Statement() const { return FStatement; }

  // What running the statement needs: its connection, its text with numbered parameters, the name it is
  // prepared under, the index of a named parameter (throws EDatabaseError for a name the statement lacks),
  // and the declared columns.
  Connection& StatementConnection() const { return FConnection; }
  const std::string& NumberedText() const { return FNumberedText; }
  const std::string& StatementName() const { return FStatementName; }
  std::size_t ParameterIndex(std::string_view name) const;
  const std::vector<ColumnDeclaration>& Columns() const { return FColumns; }
  const std::vector<std::optional<std::string>>& ParameterValues() const { return FParamValues; }

 private:
  const Rows& CurrentRows() const;

  Connection& FConnection;
  std::string FStatement;
  std::vector<ColumnDeclaration> FColumns;
  std::string FNumberedText;
  std::vector<std::string> FParamNames;
  std::vector<std::optional<std::string>> FParamValues;
  std::string FStatementName;
  std::optional<Rows> FRows;
};

}  // namespace pg
