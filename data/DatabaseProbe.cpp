#include "data/DatabaseProbe.h"

#include <algorithm>
#include <future>

#include "data/DataModule_PG.h"
#include "data/Statements.h"
#include "pg/Query.h"
#include "pg/QueryRun.h"

namespace data {

void ProbeNewSession(pg::ClientLibrary& library, DatabaseProbe& probe, std::chrono::milliseconds bound) {
  const auto begun = std::chrono::steady_clock::now();
  try {
    pg::Connection connection(library);
    connection.Settings = probe.parameters;
    // The client library's connect time-out in whole seconds; the statement gets what is left of the bound
    // and at least a moment.
    connection.ConnectTimeoutSeconds = int(std::chrono::ceil<std::chrono::seconds>(bound).count());
    connection.QueryTimeout = bound;
    connection.Open();
    const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - begun);
    connection.QueryTimeout = std::max(left, std::chrono::milliseconds(100));
    const pg::Query check(connection, std::string(kCheckStatement), CheckColumns());
    pg::QueryRun run(check);
    pg::QueryRun* runs[] = {&run};
    connection.RunTogether(runs);
    run.Result();
  } catch (const std::exception&) {
    probe.newSessionFailure = std::current_exception();
    return;
  }
  // A server that answers only after the bound (the statement's cancellation has some grace) is not healthy.
  probe.newSessionAnswered = std::chrono::steady_clock::now() - begun <= bound;
}

std::vector<DatabaseProbe> ProbeDatabases(const Settings& settings, std::chrono::milliseconds bound) {
  pg::ClientLibrary library;
  library.SetVendorLib(settings.PG_Client);
  std::vector<DatabaseProbe> probes(2);
  probes[0].name = kBedsoreConnectionName;
  probes[0].parameters = ConnectionSettingsFor(settings.BedsoreDBName, settings.BedsoreDBServer, settings);
  probes[1].name = kPatientConnectionName;
  probes[1].parameters = ConnectionSettingsFor(settings.PatientDBName, settings.PatientDBServer, settings);
  auto bedsore = std::async(std::launch::async, [&] { ProbeNewSession(library, probes[0], bound); });
  ProbeNewSession(library, probes[1], bound);
  bedsore.get();
  for (DatabaseProbe& probe : probes) probe.answered = probe.newSessionAnswered;
  return probes;
}

}  // namespace data
