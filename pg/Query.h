#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pg/Connection.h"
#include "pg/Rows.h"

namespace pg {

// One statement with named parameters and declared result columns. The statement is prepared once per
// session of its connection and run with its parameter values sent apart from the text. It only describes
// the statement: a QueryRun runs it with values of its own (connecting first when the connection is
// closed), and any number of those may share the query.
class Query {
 public:
  Query(Connection& connection, std::string statement, std::vector<ColumnDeclaration> columns);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const std::string& Statement() const { return statement_; }

  // What running the statement needs: its text with numbered parameters, the name it is prepared under, the
  // index of a named parameter (throws EDatabaseError for a name the statement lacks), and the declared
  // columns.
  const std::string& NumberedText() const { return numberedText_; }
  const std::string& StatementName() const { return statementName_; }
  std::size_t ParameterIndex(std::string_view name) const;
  const std::vector<ColumnDeclaration>& Columns() const { return columns_; }
  std::size_t ParameterCount() const { return paramNames_.size(); }

 private:
  // Tests run a query alone on its own connection; the service hands its connection the runs itself.
  friend class TestHooks;

  Connection& StatementConnection() const { return connection_; }

  Connection& connection_;
  std::string statement_;
  std::vector<ColumnDeclaration> columns_;
  std::string numberedText_;
  std::vector<std::string> paramNames_;
  std::string statementName_;
};

}  // namespace pg
