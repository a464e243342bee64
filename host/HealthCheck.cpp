#include "host/HealthCheck.h"

#include <future>

#include "pg/Connection.h"
#include "pg/Query.h"

namespace host {

HealthCheck::HealthCheck(data::Settings settings, data::T_DataModule_PG* module)
    : FSettings(std::move(settings)), FModule(module) {
  FLibrary.SetVendorLib(FSettings.PG_Client);
}

void ProbeDatabase(pg::ClientLibrary& library, const data::Settings& settings, const std::string& database,
                   const std::string& server, std::chrono::milliseconds bound) {
  const auto begun = std::chrono::steady_clock::now();
  pg::Connection connection(library);
  connection.Settings = data::ConnectionSettingsFor(database, server, settings);
  // The client library's connect time-out in whole seconds; the query gets what is left of the bound and at
  // least a moment.
  connection.ConnectTimeoutSeconds = int(std::chrono::ceil<std::chrono::seconds>(bound).count());
  connection.QueryTimeout = bound;
  connection.Open();
  const auto left =
      bound - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  connection.QueryTimeout = std::max(left, std::chrono::milliseconds(100));
  pg::Query probe(connection, "SELECT 1 AS \"Answer\"", {{"Answer", pg::ColumnKind::Integer}});
  probe.Open();
}

bool HealthCheck::Answers(const std::string& database, const std::string& server) {
  const auto begun = std::chrono::steady_clock::now();
  try {
    ProbeDatabase(FLibrary, FSettings, database, server, kBound);
  } catch (const std::exception&) {
    return false;
  }
  // A server that answers only after the bound (the query's cancellation has some grace) is not healthy.
  return std::chrono::steady_clock::now() - begun <= kBound;
}

std::vector<HealthCheck::Database> HealthCheck::CheckDatabases() {
  auto bedsore = std::async(std::launch::async,
                            [this] { return Answers(FSettings.BedsoreDBName, FSettings.BedsoreDBServer); });
  auto patient = std::async(std::launch::async,
                            [this] { return Answers(FSettings.PatientDBName, FSettings.PatientDBServer); });
  std::vector<Database> databases(2);
  databases[0].name = "BedSore";
  databases[1].name = "PatientDB";
  if (FModule) {
    std::vector<data::ConnectionCheck> own = FModule->CheckConnections(kBound);
    for (std::size_t i = 0; i < databases.size() && i < own.size(); ++i) databases[i].own = std::move(own[i]);
  }
  databases[0].newSessionAnswered = bedsore.get();
  databases[1].newSessionAnswered = patient.get();
  for (Database& database : databases)
    database.answered = database.newSessionAnswered &&
                        (!database.own || database.own->outcome == data::ConnectionCheck::Outcome::Answered);
  return databases;
}

}  // namespace host
