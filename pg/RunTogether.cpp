// Running several query runs on one connection: in pipeline mode, all sent at once, or one after another.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "pg/Connection.h"
#include "pg/EDatabaseError.h"
#include "pg/QueryRun.h"

namespace pg {

namespace {

constexpr Oid kInt4 = 23;  // the server's type identifier of a 4-byte integer
constexpr int kBinaryFormat = 1;

}  // namespace

void Connection::RunTogether(std::span<QueryRun* const> runs) {
  // Runs that ask the same are asked of the server once; the others share the first one's answer.
  std::vector<QueryRun*> asked;
  std::vector<std::pair<QueryRun*, const QueryRun*>> sharing;  // a run, and the run that asks for it
  asked.reserve(runs.size());
  for (QueryRun* run : runs) {
    const auto same =
        std::find_if(asked.begin(), asked.end(), [&](QueryRun* other) { return run->AsksAs(*other); });
    if (same == asked.end())
      asked.push_back(run);
    else
      sharing.emplace_back(run, *same);
  }
  RunEach(asked);
  for (const auto& [run, answered] : sharing) run->ShareAnswerOf(*answered);
}

void Connection::RunEach(std::span<QueryRun* const> runs) {
  if (runs.empty()) return;
  try {
    Open();
  } catch (...) {
    runs.front()->Fail(std::current_exception());
    return;
  }
  std::vector<QueryRun*> prepared;
  prepared.reserve(runs.size());
  for (QueryRun* run : runs) {
    try {
      Prepare(*run);
      prepared.push_back(run);
    } catch (...) {
      run->Fail(std::current_exception());
      if (!Connected()) return;
    }
  }
  if (prepared.empty()) return;
  if (Pipelining && FFunctions->PQenterPipelineMode)
    RunPipelined(prepared);
  else
    RunOneByOne(prepared);
}

void Connection::Prepare(const QueryRun& run) {
  const Query& query = run.Source();
  if (IsPrepared(query.StatementName())) return;
  // A parameter with a value is declared an integer; the server infers the type of one without.
  std::vector<Oid> types;
  for (const auto& value : run.Values()) types.push_back(value ? kInt4 : 0);
  const Result prepared = Exchange([&](PGconn* connection) {
    return FFunctions->PQsendPrepare(connection, query.StatementName().c_str(), query.NumberedText().c_str(),
                                     int(types.size()), types.data());
  });
  CheckResult(prepared, PGRES_COMMAND_OK);
  MarkPrepared(query.StatementName());
}

int Connection::SendPrepared(const QueryRun& run) {
  std::vector<const char*> values;
  for (const auto& value : run.Values()) values.push_back(value ? value->c_str() : nullptr);
  return FFunctions->PQsendQueryPrepared(FConnection.get(), run.Source().StatementName().c_str(),
                                         int(values.size()), values.data(), nullptr, nullptr, kBinaryFormat);
}

void Connection::RunOneByOne(std::span<QueryRun* const> runs) {
  for (QueryRun* run : runs) {
    try {
      Result result = Exchange([&](PGconn*) { return SendPrepared(*run); });
      CheckResult(result, PGRES_TUPLES_OK);
      run->Answer(Rows(std::move(result), *FFunctions, run->Source().Columns()));
    } catch (...) {
      run->Fail(std::current_exception());
      if (!Connected()) return;
    }
  }
}

// Each statement is sent with a synchronisation point of its own after it: a statement that fails then skips
// none of the others, and each runs in a transaction of its own, as it would alone. The server answers them
// in order; the deadline for each answer runs from the one before. A statement the server cancelled at the
// time-out fails alone, and the connection is closed once the others are answered, as after a statement run
// alone.
void Connection::RunPipelined(std::span<QueryRun* const> runs) {
  const LibPqFunctions& functions = *FFunctions;
  PGconn* connection = FConnection.get();
  std::size_t awaited = 0;
  bool timedOut = false;
  try {
    if (!functions.PQenterPipelineMode(connection)) GiveUp(BrokenMessage());
    FSentAt = Clock::now();
    for (QueryRun* run : runs)
      if (!SendPrepared(*run) || !functions.PQpipelineSync(connection)) GiveUp(BrokenMessage());
    Clock::time_point deadline = FSentAt + QueryTimeout + kCancelGrace;
    SendAll(deadline);
    for (; awaited < runs.size(); ++awaited) {
      QueryRun& run = *runs[awaited];
      Result result = NextResult(deadline);
      if (!result) GiveUp(BrokenMessage());
      bool cancelled = false;
      if (std::optional<EDatabaseError> failure = Failure(result, PGRES_TUPLES_OK, cancelled)) {
        run.Fail(std::make_exception_ptr(*failure));
        timedOut = timedOut || cancelled;
      } else {
        try {
          run.Answer(Rows(std::move(result), functions, run.Source().Columns()));
        } catch (const EDatabaseError&) {
          run.Fail(std::current_exception());
        }
      }
      if (Broken()) GiveUp(BrokenMessage());
      // The end of the statement's results, then its synchronisation point.
      while (NextResult(deadline)) {
      }
      const Result sync = NextResult(deadline);
      deadline = Clock::now() + QueryTimeout + kCancelGrace;
      if (!sync || functions.PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) GiveUp(BrokenMessage());
    }
    if (!functions.PQexitPipelineMode(connection)) GiveUp(BrokenMessage());
    if (timedOut) Close();
  } catch (...) {
    // The connection is given up: the run whose answer was awaited fails, the ones after it are left.
    Close();
    if (awaited < runs.size() && !runs[awaited]->Finished()) runs[awaited]->Fail(std::current_exception());
  }
}

}  // namespace pg
