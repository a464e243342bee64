#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/Query.h"
#include "pg/Rows.h"

namespace pg {

// One run of a query with parameter values of its own, so that several requests may use one query at once:
// the query's connection runs it, alone or together with others (Connection::RunTogether), and leaves in it
// either the rows or the failure. The query must outlive it.
class QueryRun {
 public:
  // Starts with every parameter null.
  explicit QueryRun(const Query& query) : query_(query), values_(query.ParameterCount()) {}

  // Sets the named parameter (any letter case) for this run; throws EDatabaseError for a name the statement
  // lacks.
  void SetInteger(std::string_view name, std::int32_t value) {
    values_[query_.ParameterIndex(name)] = std::to_string(value);
  }

  // When the one who asked stops waiting for the answer: a statement that all its runs have stopped waiting
  // for is given up. None by default: the connection's query time-out from when the statement went to the
  // server.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();

  const Query& Source() const { return query_; }
  const std::vector<std::optional<std::string>>& Values() const { return values_; }

  // Whether it came to rows or a failure. A run sent together with others may come to neither, when the
  // connection was lost before the server got to it; such a run may be run again.
  bool Finished() const { return rows_.has_value() || failure_ != nullptr; }
  // What it failed with, or null.
  std::exception_ptr Failure() const { return failure_; }
  // The rows; throws the failure when it failed.
  Rows& Result() {
    if (failure_) std::rethrow_exception(failure_);
    return rows_.value();
  }

  // Whether it asks the server the same as `other`: the same query with the same values.
  bool AsksAs(const QueryRun& other) const { return &query_ == &other.query_ && values_ == other.values_; }

  // For the connection that runs it.
  void Answer(Rows rows) { rows_.emplace(std::move(rows)); }
  void Fail(std::exception_ptr failure) { failure_ = std::move(failure); }
  // Takes the answer of a run that asks the same and has not been read yet: the same rows, read on their own,
  // or the same failure; nothing when that run is unfinished.
  void ShareAnswerOf(const QueryRun& other) {
    if (other.rows_) rows_.emplace(*other.rows_);
    failure_ = other.failure_;
  }

 private:
  const Query& query_;
  std::vector<std::optional<std::string>> values_;
  std::optional<Rows> rows_;
  std::exception_ptr failure_;
};

}  // namespace pg
