/*
 * Probes the databases either through the running data module's own probe or, without one, on new
 * connections made from the stored settings.
 */
#include "host/HealthCheck.h"

namespace host {

HealthCheck::HealthCheck(data::Settings settings, data::T_DataModule_PG* module)
    : FSettings(std::move(settings)), FModule(module) {}

void ProbeDatabase(pg::ClientLibrary& library, const data::Settings& settings, const std::string& database,
                   const std::string& server, std::chrono::milliseconds bound) {
  data::DatabaseProbe probe;
  probe.parameters = data::ConnectionSettingsFor(database, server, settings);
  data::ProbeNewSession(library, probe, bound);
  // A recorded failure becomes a throw, so callers see an exception rather than a filled probe.
  if (probe.newSessionFailure) std::rethrow_exception(probe.newSessionFailure);
}

std::vector<HealthCheck::Database> HealthCheck::CheckDatabases() {
  return FModule ? FModule->ProbeDatabases(kBound) : data::ProbeDatabases(FSettings, kBound);
}

}  // namespace host
