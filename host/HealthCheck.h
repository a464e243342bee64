#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "data/DataModule_PG.h"
#include "pg/ClientLibrary.h"

namespace host {

// Connects to `database` on `server` with the settings' login on a connection of its own and runs a trivial
// query, within `bound` (the client library's connect time-out counts in whole seconds, at least 2). Throws
// what the connection or the query threw.
void ProbeDatabase(pg::ClientLibrary& library, const data::Settings& settings, const std::string& database,
                   const std::string& server, std::chrono::milliseconds bound);

// Whether each database answers, seen two ways at once: from the service's own connection (a trivial
// statement through its line, as a request's; one that waits behind a stuck statement counts as no answer
// at the bound), and from a connection of its own made for the check (whether the server takes a new
// session at all). Each within kBound.
class HealthCheck {
 public:
  static constexpr std::chrono::milliseconds kBound = data::T_DataModule_PG::kCheckBound;

  // Without a data module, only the check's own connections.
  explicit HealthCheck(data::Settings settings, data::T_DataModule_PG* module = nullptr);

  struct Database {
    std::string name;       // the data module's connection: "BedSore" or "PatientDB"
    bool answered = false;  // the server took a new session and answered on it, and so did the own connection
    bool newSessionAnswered = false;
    std::optional<data::ConnectionCheck> own;  // the service's own connection, with a data module
  };
  // Both databases, checked at the same time.
  std::vector<Database> CheckDatabases();

 private:
  bool Answers(const std::string& database, const std::string& server);

  const data::Settings FSettings;
  data::T_DataModule_PG* const FModule;
  pg::ClientLibrary FLibrary;
};

}  // namespace host
