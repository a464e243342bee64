#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "data/DataModule_PG.h"
#include "pg/ClientLibrary.h"

namespace host {

// Whether each database answers: a connection of its own for each check (so that it never waits behind
// the requests on the data module's connections), a trivial query, and a deadline.
class HealthCheck {
 public:
  static constexpr std::chrono::milliseconds kBound = std::chrono::seconds(2);

  explicit HealthCheck(data::Settings settings);

  struct Database {
    std::string name;  // the data module's connection: "BedSore" or "PatientDB"
    bool answered = false;
  };
  // Both databases, checked at the same time; each counts as answered only within kBound.
  std::vector<Database> CheckDatabases();

 private:
  bool Answers(const std::string& database, const std::string& server);

  const data::Settings FSettings;
  pg::ClientLibrary FLibrary;
};

}  // namespace host
