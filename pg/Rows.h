#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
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

// The rows of one statement's result, read through the columns its query declares, with a current row that
// starts at the first. Owns the result; a copy shares it (the client library's results are never changed once
// made, so threads may read one at once) and has a current row of its own. The declarations and the client
// library must outlive it.
class Rows {
 public:
  // Throws EDatabaseError when the result lacks a declared column or has it with another kind of type.
  Rows(Connection::Result result, const LibPqFunctions& functions,
       const std::vector<ColumnDeclaration>& columns);

  bool Eof() const { return row_ >= rowCount_; }
  void Next() { ++row_; }
  int RecordCount() const { return rowCount_; }

  // Values of the current row, by the index of the column in the declaration. A null text is "", with
  // trailing blanks cut; a null integer is 0; a null date is the date-time zero (30 December 1899).
  std::string Text(std::size_t column) const;
  std::int32_t Integer(std::size_t column) const;
  rtl::DateTime Date(std::size_t column) const;

 private:
  std::string_view RawValue(std::size_t column) const;  // empty for null

  std::shared_ptr<const PGresult> result_;
  const LibPqFunctions* functions_;
  const std::vector<ColumnDeclaration>* columns_;
  std::vector<int> resultColumn_;  // declared column index -> result column index
  int row_ = 0;
  int rowCount_ = 0;
};

}  // namespace pg
