#include <mutex>

#include "data/DataModule_PG.h"

namespace data {

namespace {

void SetUp(pg::Connection& connection, const std::string& database, const std::string& server,
           const Settings& settings) {
  connection.Close();
  connection.Settings = ConnectionSettingsFor(database, server, settings);
}

}  // namespace

pg::ConnectionSettings ConnectionSettingsFor(const std::string& database, const std::string& server,
                                             const Settings& settings) {
  return {.server = server, .database = database, .user = settings.USER_NAME, .password = settings.PASSWD};
}

// Both connections get their parameters before either is opened: a wound database that is down at start-up
// must not leave the patient connection without parameters, which would fail patient requests until the next
// start. The connection that is not opened here connects at its first request.
void T_DataModule_PG::ConnectDatabases(const Settings& settings) {
  std::scoped_lock lock(FBedsoreGate, FPatientGate);
  SetUp(FDConnection_BedSore, settings.BedsoreDBName, settings.BedsoreDBServer, settings);
  SetUp(FDConnection_PatientDB, settings.PatientDBName, settings.PatientDBServer, settings);
  FDPhysPgDriverLink1.SetVendorLib(settings.PG_Client);
  FDConnection_BedSore.Open();
  FDConnection_PatientDB.Open();
}

}  // namespace data
