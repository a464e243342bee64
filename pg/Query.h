#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/Connection.h"
#include "rtl/DateTime.h"

namespace pg {

// The kinds of result column a query may declare, and the server types each accepts.
enum class ColumnKind {
  Text,     // character or character varying, with a declared length
  Integer,  // 2- or 4-byte integer
  Date,     // date
};

struct ColumnDeclaration {
  std::string name;  // compared exactly: the tables use quoted identifiers
  ColumnKind kind;
};

// One statement with named parameters and declared result columns. The statement is prepared once per
// session of its connection and run with its parameter values sent apart from the text. Opening a query
// whose connection is closed connects first. Not safe for use from several threads at once.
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
  bool Active() const { return FResult != nullptr; }

  bool Eof() const { return FRow >= FRowCount; }
  void Next() { ++FRow; }
  int RecordCount() const { return FRowCount; }

  // Values of the current row, by the index of the column in the declaration. A null text is "", with
  // trailing blanks cut; a null integer is 0; a null date is the date-time zero (30 December 1899).
  std::string Text(std::size_t column) const;
  std::int32_t Integer(std::size_t column) const;
  rtl::DateTime Date(std::size_t column) const;

  const std::string& Statement() const { return FStatement; }

 private:
  void Prepare();
  void CheckColumns(const PGresult* result);
  std::string_view RawValue(std::size_t column) const;  // empty for null
  bool IsNull(std::size_t column) const;

  Connection& FConnection;
  std::string FStatement;
  std::vector<ColumnDeclaration> FColumns;
  std::string FNumberedText;
  std::vector<std::string> FParamNames;
  std::vector<std::optional<std::string>> FParamValues;
  std::string FStatementName;
  Connection::Result FResult{nullptr, Connection::ResultClear{nullptr}};
  std::vector<int> FResultColumn;  // declared column index -> result column index
  int FRow = 0;
  int FRowCount = 0;
};

}  // namespace pg
