// Running several query runs on one connection: in pipeline mode, all sent at once, or one after another.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "pg/Connection.h"
#include "pg/EDatabaseError.h"
#include "pg/Query.h"
#include "pg/QueryRun.h"

namespace pg {

namespace {

constexpr Oid kInt4 = 23;  // the server's type identifier of a 4-byte integer
constexpr int kBinaryFormat = 1;
// The server looks for a closed connection a second apart while a statement runs, so that closing the
// connection cancels a statement given up.
constexpr const char* kCheckClientConnectionSetting = "SET client_connection_check_interval = 1000";

}  // namespace

void Connection::RunTogether(std::span<QueryRun* const> runs) {
  Send(runs);
  while (Awaiting()) AwaitAnswer();
}

// Each statement is sent with a synchronisation point of its own after it (pipelined): a statement that fails
// then skips none of the others, and each runs in a transaction of its own, as it would alone. The server
// answers them in order; the time-out of each runs from the answer before. A statement the server cancelled
// at the time-out fails alone, and the connection is closed once the others are answered, as after a
// statement run alone.
void Connection::Send(std::span<QueryRun* const> runs, Clock::time_point connectBy) {
  // Runs that ask the same are asked of the server once; the others share the first one's answer.
  std::vector<std::vector<QueryRun*>> asked;
  for (QueryRun* run : runs) {
    const auto same = std::find_if(asked.begin(), asked.end(), [&](const std::vector<QueryRun*>& group) {
      return run->AsksAs(*group[0]);
    });
    if (same == asked.end())
      asked.push_back({run});
    else
      same->push_back(run);
  }
  if (asked.empty()) return;

  try {
    // A session that the server closed while it was idle (a restart, an administrator) has run nothing of
    // these: it is made again rather than failing them.
    if (connection_ && FoundClosed()) Close();
    Open(connectBy);
  } catch (...) {
    // Asked again at once, the others would meet the same; but when the time of the first was what ran out,
    // it fails with the time-out, and the others may still try in theirs.
    if (Clock::now() >= connectBy) {
      const std::exception_ptr timedOut = std::make_exception_ptr(EDatabaseError(TimeoutMessage(false)));
      for (QueryRun* run : asked[0]) run->Fail(timedOut);
      return;
    }
    const std::exception_ptr failure = std::current_exception();
    for (const auto& group : asked)
      for (QueryRun* run : group) run->Fail(failure);
    return;
  }

  pipelined_ = Pipelining && functions_->PQenterPipelineMode;
  if (checkClientConnection_) {
    steps_.push_back({.kind = Step::Kind::Setting,
                      .query = nullptr,
                      .runs = {},
                      .deadline = Clock::time_point::max(),
                      .sent = false});
    checkClientConnection_ = false;
  }
  std::set<std::string> preparing;
  for (const auto& group : asked) {
    const Query& query = group[0]->Source();
    Clock::time_point deadline = Clock::time_point::min();
    for (QueryRun* run : group) deadline = std::max(deadline, run->Deadline);
    if (!IsPrepared(query.StatementName()) && preparing.insert(query.StatementName()).second)
      steps_.push_back(
          {.kind = Step::Kind::Prepare, .query = &query, .runs = group, .deadline = deadline, .sent = false});
    steps_.push_back(
        {.kind = Step::Kind::Execute, .query = &query, .runs = group, .deadline = deadline, .sent = false});
  }
  phase_ = Phase::Result;
  sentAt_ = Clock::now();
  try {
    if (pipelined_) {
      if (!functions_->PQenterPipelineMode(connection_.get())) throw EDatabaseError(BrokenMessage());
      for (Step& step : steps_) SendStep(step);
    } else {
      SendStep(steps_.front());
    }
  } catch (...) {
    GiveUpFront(std::current_exception());
  }
}

void Connection::SendStep(Step& step) {
  const LibPqFunctions& functions = *functions_;
  PGconn* connection = connection_.get();
  int sent = 0;
  switch (step.kind) {
    case Step::Kind::Setting:
      sent = functions.PQsendQueryParams(connection, kCheckClientConnectionSetting, 0, nullptr, nullptr,
                                         nullptr, nullptr, 0);
      break;
    case Step::Kind::Prepare: {
      // A parameter with a value is declared an integer; the server infers the type of one without.
      std::vector<Oid> types;
      for (const auto& value : step.runs[0]->Values()) types.push_back(value ? kInt4 : 0);
      sent = functions.PQsendPrepare(connection, step.query->StatementName().c_str(),
                                     step.query->NumberedText().c_str(), int(types.size()), types.data());
      break;
    }
    case Step::Kind::Execute: {
      std::vector<const char*> values;
      for (const auto& value : step.runs[0]->Values()) values.push_back(value ? value->c_str() : nullptr);
      sent =
          functions.PQsendQueryPrepared(connection, step.query->StatementName().c_str(), int(values.size()),
                                        values.data(), nullptr, nullptr, kBinaryFormat);
      break;
    }
  }
  if (!sent || (pipelined_ && !functions.PQpipelineSync(connection))) throw EDatabaseError(BrokenMessage());
  step.sent = true;
  if (!pipelined_) sentAt_ = Clock::now();
}

bool Connection::AwaitAnswer(Clock::time_point until) {
  if (steps_.empty()) return true;
  bool finished = false;  // a run was finished by this call
  try {
    while (!steps_.empty()) {
      Step& step = steps_.front();
      if (!step.sent) {
        // One after another: a statement whose preparing failed is not sent; it fails the same way.
        const auto failed = step.kind == Step::Kind::Execute
                                ? failedPreparing_.find(step.query->StatementName())
                                : failedPreparing_.end();
        if (failed != failedPreparing_.end()) {
          for (QueryRun* run : step.runs) run->Fail(failed->second);
          steps_.pop_front();
          finished = true;
          continue;
        }
        SendStep(step);
      }
      // Once a run is finished, the rest is read only as far as it has come.
      const Clock::time_point giveUpAt = GiveUpAt(step);
      if (!InputReady(finished ? Clock::time_point() : std::min(until, giveUpAt))) {
        if (finished) return true;
        if (Clock::now() < giveUpAt) return false;
        throw EDatabaseError(TimeoutMessage());
      }
      Result result(functions_->PQgetResult(connection_.get()), ResultClear{functions_});
      switch (phase_) {
        case Phase::Result:
          if (!result) throw EDatabaseError(BrokenMessage());
          finished = HandleResult(step, std::move(result)) || finished;
          if (Broken()) throw EDatabaseError(BrokenMessage());
          phase_ = Phase::End;
          break;
        case Phase::End:
          // Results of one statement end with none.
          if (result) break;
          if (pipelined_) {
            phase_ = Phase::Sync;
            break;
          }
          steps_.pop_front();
          phase_ = Phase::Result;
          // One after another, the runs not sent yet are left for another time after a time-out, but those
          // of a statement whose preparing failed fail with it.
          if (closeWhenAnswered_) {
            for (Step& later : steps_) {
              const auto failed = failedPreparing_.find(later.query ? later.query->StatementName() : "");
              if (later.kind == Step::Kind::Execute && failed != failedPreparing_.end())
                for (QueryRun* run : later.runs) run->Fail(failed->second);
            }
            Close();
            return true;
          }
          break;
        case Phase::Sync:
          if (!result || functions_->PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC)
            throw EDatabaseError(BrokenMessage());
          steps_.pop_front();
          phase_ = Phase::Result;
          sentAt_ = Clock::now();
          break;
      }
    }
    if (pipelined_ && !functions_->PQexitPipelineMode(connection_.get()))
      throw EDatabaseError(BrokenMessage());
  } catch (...) {
    GiveUpFront(std::current_exception());
    return true;
  }
  failedPreparing_.clear();
  if (closeWhenAnswered_) Close();
  return true;
}

bool Connection::HandleResult(Step& step, Result result) {
  bool timedOut = false;
  switch (step.kind) {
    case Step::Kind::Setting:
      // A server that cannot look for a closed connection still notices one when it next writes to it.
      return false;
    case Step::Kind::Prepare:
      if (std::optional<EDatabaseError> failure = Failure(result, PGRES_COMMAND_OK, timedOut)) {
        failedPreparing_[step.query->StatementName()] = std::make_exception_ptr(*failure);
        closeWhenAnswered_ = closeWhenAnswered_ || timedOut;
      } else {
        MarkPrepared(step.query->StatementName());
      }
      step.runs.clear();
      return false;
    case Step::Kind::Execute:
      break;
  }
  QueryRun& first = *step.runs[0];
  const auto failedPreparing = failedPreparing_.find(step.query->StatementName());
  if (failedPreparing != failedPreparing_.end()) {
    first.Fail(failedPreparing->second);
  } else if (std::optional<EDatabaseError> failure = Failure(result, PGRES_TUPLES_OK, timedOut)) {
    first.Fail(std::make_exception_ptr(*failure));
    closeWhenAnswered_ = closeWhenAnswered_ || timedOut;
  } else {
    try {
      first.Answer(Rows(std::move(result), *functions_, first.Source().Columns()));
    } catch (const EDatabaseError&) {
      first.Fail(std::current_exception());
    }
  }
  for (std::size_t i = 1; i < step.runs.size(); ++i) step.runs[i]->ShareAnswerOf(first);
  step.runs.clear();
  return true;
}

void Connection::GiveUpFront(std::exception_ptr failure) {
  // The failure goes to the runs it met: those whose answer was awaited (past a setting of the session, which
  // is no one's), unless it came after their answer. The runs after them are left for another time.
  if (phase_ == Phase::Result) {
    for (Step& step : steps_) {
      if (step.runs.empty()) continue;
      for (QueryRun* run : step.runs)
        if (!run->Finished()) run->Fail(failure);
      break;
    }
  }
  Close();
}

Connection::Clock::time_point Connection::GiveUpAt(const Step& step) const {
  // The server cancels the statement by itself at the time-out; it is silent when that does not come either.
  const Clock::time_point silent = sentAt_ + QueryTimeout + kCancelGrace;
  if (phase_ != Phase::Result) return silent;
  return std::min(step.deadline, silent);
}

}  // namespace pg
