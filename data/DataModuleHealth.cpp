/*
 * Notes how each database connection fares and tells the event sink when that changes. Every
 * query, start-up open and health check goes through the connection's record: queries via
 * RunNoted, opens via OpenNoted, checks via Check. CheckConnections starts both checks before
 * awaiting either. ProbeDatabases runs new sessions beside those checks, so the whole probe stays
 * within one bound.
 */
#include <algorithm>
#include <exception>
#include <future>

#include "data/DataModule_PG.h"

namespace data {

// The message is copied before it is moved into the record, so the event can still carry it; the
// event goes out only when Failed reports a change.
void T_DataModule_PG::NoteFailure(ConnectionRecord& record, const char* connection, std::string message) {
  const std::string told = message;
  if (record.Failed(std::move(message))) FEvents.Publish(events::DatabaseState{connection, told});
}

// A run without a failure counts as a success; an empty message in the event marks the connection
// as working again.
void T_DataModule_PG::NoteOutcome(ConnectionRecord& record, const char* connection, const pg::QueryRun& run) {
  const std::exception_ptr failure = run.Failure();
  if (!failure) {
    if (record.Succeeded()) FEvents.Publish(events::DatabaseState{connection, {}});
    return;
  }
  // Only its message is read here; the request that ran it meets the failure itself.
  try {
    // Rethrown only to read its text; an exception that is not a std::exception is noted as "?".
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    NoteFailure(record, connection, error.what());
  } catch (...) {
    NoteFailure(record, connection, "?");
  }
}

void T_DataModule_PG::RunNoted(DatabaseGate& gate, pg::Connection& connection, ConnectionRecord& record,
                               const char* name, const std::shared_ptr<pg::QueryRun>& run,
                               Clock::time_point arrival) {
  // The deadline counts from the request's arrival, not from now, so time spent in line uses up
  // the time-out. With a 10 s time-out and an arrival 3 s ago, the run has 7 s left.
  run->Deadline = arrival + connection.QueryTimeout;
  // The duration event is timed from here and sent on both paths, so a refused or timed-out run
  // also reports how long it took.
  const Clock::time_point asked = Clock::now();
  try {
    gate.Run(run, connection.Settings.database);
  } catch (const std::exception& error) {
    // Given up at its deadline or turned away as busy: the request meets the failure itself.
    FEvents.Publish(events::DatabaseQuery{name, Clock::now() - asked});
    NoteFailure(record, name, error.what());
    // Rethrown after noting, so the request still fails with the gate's own error.
    throw;
  }
  FEvents.Publish(events::DatabaseQuery{name, Clock::now() - asked});
  NoteOutcome(record, name, *run);
}

void T_DataModule_PG::OpenNoted(pg::Connection& connection, ConnectionRecord& record, const char* name) {
  try {
    connection.Open();
  } catch (const std::exception& error) {
    NoteFailure(record, name, error.what());
    throw;
  }
  if (record.Succeeded()) FEvents.Publish(events::DatabaseState{name, {}});
}

ConnectionCheck T_DataModule_PG::Check(ConnectionProbe::Result found, DatabaseGate& gate,
                                       ConnectionRecord& record, const char* name,
                                       std::chrono::milliseconds bound) {
  using std::chrono::duration_cast;
  const auto now = std::chrono::steady_clock::now();
  const DatabaseGate::Activity activity = gate.Now();
  ConnectionCheck check;
  check.name = name;
  check.outcome = found.outcome;
  check.error = found.error;
  check.inLine = activity.waiting;
  // Turned away as busy: the line is stuck behind statements at the server.
  if (found.outcome == ConnectionCheck::Outcome::Failed && activity.atServerSince &&
      now - *activity.atServerSince >= bound) {
    check.outcome = found.outcome = ConnectionCheck::Outcome::NoAnswer;
    check.error.clear();
  }
  if (found.outcome == ConnectionCheck::Outcome::Answered) {
    // From its own start to its own answer: the other connection's check may have been awaited first.
    check.took = duration_cast<std::chrono::milliseconds>(found.answered - found.sent);
  } else if (found.outcome == ConnectionCheck::Outcome::NoAnswer) {
    // The wait is measured from the earlier of two times: when statements reached the server, or
    // when the check was sent. If statements went 30 s ago and the check 2 s ago, waitingFor is 30
    // s.
    const auto since = std::min(activity.atServerSince.value_or(found.sent), found.sent);
    check.waitingFor = duration_cast<std::chrono::seconds>(now - since);
    NoteFailure(record, name,
                std::to_string(duration_cast<std::chrono::seconds>(bound).count()) +
                    " 秒以内に応答がありません (" + std::to_string(check.waitingFor.count()) +
                    " 秒前から応答待ち)");
  }
  // The record's last error and its time go into every check, whatever this check's outcome.
  const ConnectionRecord::Last last = record.Take();
  check.lastError = last.error;
  check.lastErrorAt = last.at;
  return check;
}

std::vector<ConnectionCheck> T_DataModule_PG::CheckConnections(std::chrono::milliseconds bound) {
  // Both are started before either is awaited, so that the two checks take one bound, not two.
  const ConnectionProbe::Pending bedsore = FBedsoreProbe.Start([this] {
    const auto run = std::make_shared<pg::QueryRun>(FDQuery_BedSoreCheck);
    RunOnBedsore(run, Clock::now());
    run->Result();
  });
  const ConnectionProbe::Pending patient = FPatientProbe.Start([this] {
    const auto run = std::make_shared<pg::QueryRun>(FDQuery_PatientDBCheck);
    RunOnPatientDB(run, Clock::now());
    run->Result();
  });
  std::vector<ConnectionCheck> checks;
  checks.push_back(Check(ConnectionProbe::Await(bedsore, bound), FBedsoreGate, FBedsoreRecord,
                         kBedsoreConnectionName, bound));
  checks.push_back(Check(ConnectionProbe::Await(patient, bound), FPatientGate, FPatientRecord,
                         kPatientConnectionName, bound));
  return checks;
}

std::vector<DatabaseProbe> T_DataModule_PG::ProbeDatabases(std::chrono::milliseconds bound) {
  // Index 0 is always the wound database and 1 the patient database; CheckConnections returns its
  // checks in the same order, so they are matched by index below.
  std::vector<DatabaseProbe> probes(2);
  probes[0].name = kBedsoreConnectionName;
  probes[1].name = kPatientConnectionName;
  {
    // The parameters are copied under their own mutex rather than the gates, so a stalled
    // connection cannot hold up the probe.
    rtl::MutexLock lock(FParametersMutex);
    probes[0].parameters = FBedsoreParameters;
    probes[1].parameters = FPatientParameters;
  }
  // The new sessions are made while the connections are checked, so that the probe takes one bound.
  auto bedsore =
      std::async(std::launch::async, [&] { ProbeNewSession(FDPhysPgDriverLink1, probes[0], bound); });
  auto patient =
      std::async(std::launch::async, [&] { ProbeNewSession(FDPhysPgDriverLink1, probes[1], bound); });
  std::vector<ConnectionCheck> own = CheckConnections(bound);
  bedsore.get();
  patient.get();
  for (std::size_t i = 0; i < probes.size() && i < own.size(); ++i) {
    probes[i].own = std::move(own[i]);
    // A database counts as answered only when both its new session and the module's own connection
    // answered.
    probes[i].answered =
        probes[i].newSessionAnswered && probes[i].own->outcome == ConnectionCheck::Outcome::Answered;
  }
  return probes;
}

}  // namespace data
