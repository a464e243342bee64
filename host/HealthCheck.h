#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "data/DataModule_PG.h"
#include "data/DatabaseProbe.h"
#include "pg/ClientLibrary.h"

namespace host {

// Connects to `database` on `server` with the settings' login on a connection of its own and runs a trivial
// query, within `bound`. Throws what the connection or the query threw.
void ProbeDatabase(pg::ClientLibrary& library, const data::Settings& settings, const std::string& database,
                   const std::string& server, std::chrono::milliseconds bound);

// Whether each database answers (data::DatabaseProbe), each within kBound.
class HealthCheck {
 public:
  static constexpr std::chrono::milliseconds kBound = data::T_DataModule_PG::kCheckBound;

  // Without a data module, only the check's own connections.
  explicit HealthCheck(data::Settings settings, data::T_DataModule_PG* module = nullptr);

  using Database = data::DatabaseProbe;
  // Both databases, checked at the same time.
  std::vector<Database> CheckDatabases();

 private:
  const data::Settings FSettings;
  data::T_DataModule_PG* const FModule;
};

}  // namespace host
