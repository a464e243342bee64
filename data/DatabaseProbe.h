#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "data/ConnectionHealth.h"
#include "pg/ClientLibrary.h"
#include "pg/Connection.h"

namespace data {

struct Settings;

// Whether a database answers, seen two ways at once: on a session made for the probe alone (whether the
// server takes a new session at all), and, with a data module, on the module's own connection (a trivial
// statement through its line, as a request's; one that waits behind a stuck statement counts as no answer
// at the bound).
struct DatabaseProbe {
  std::string name;                   // the data module's connection: "BedSore" or "PatientDB"
  pg::ConnectionSettings parameters;  // what the new session was made with: those of the module's connection
  bool answered = false;  // the new session answered within the bound, and so did the own connection
  bool newSessionAnswered = false;
  std::exception_ptr newSessionFailure;  // what connecting or the statement threw; null when answered
  std::optional<ConnectionCheck> own;    // the module's own connection, with a data module
};

// Both databases of `settings`, the wound database first, each on a new session made with the parameters
// the data module would give its connection, at the same time, each within `bound` (the client library's
// connect time-out counts in whole seconds, at least 2). For a check without a data module.
std::vector<DatabaseProbe> ProbeDatabases(const Settings& settings, std::chrono::milliseconds bound);

// Connects with `parameters` on a session of its own and runs the connections' check statement, within
// `bound`: the first element of a DatabaseProbe, filled in as far as that goes.
void ProbeNewSession(pg::ClientLibrary& library, DatabaseProbe& probe, std::chrono::milliseconds bound);

}  // namespace data
