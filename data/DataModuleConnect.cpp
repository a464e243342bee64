#include <mutex>

#include "data/DataModule_PG.h"

namespace data {

namespace {

void SetUp(pg::Connection& connection, const std::string& database, const std::string& server,
           const Settings& settings) {
  connection.Close();
  connection.Params.clear();
  connection.Params = ConnectionParams(database, server, settings);
}

}  // namespace

std::vector<std::string> ConnectionParams(const std::string& database, const std::string& server,
                                          const Settings& settings) {
  return {
      "Database=" + database,
      "User_Name=" + settings.USER_NAME,
      "Password=" + settings.PASSWD,
      "Server=" + server,
      "CharacterSet=UTF8",
      "ExtendedMetadata=True",
      "DriverID=PG",
  };
}

// Both connections get their parameters before either is opened: a wound database that is down at start-up
// must not leave the patient connection without parameters, which would fail patient requests until the next
// start. The connection that is not opened here connects at its first request.
void T_DataModule_PG::ConnectDatabases(const Settings& settings) {
  std::scoped_lock lock(FBedsoreGate.Mutex(), FPatientGate.Mutex());
  SetUp(FDConnection_BedSore, settings.BedsoreDBName, settings.BedsoreDBServer, settings);
  SetUp(FDConnection_PatientDB, settings.PatientDBName, settings.PatientDBServer, settings);
  FDPhysPgDriverLink1.SetVendorLib(settings.PG_Client);
  FDConnection_BedSore.Open();
  FDConnection_PatientDB.Open();
}

}  // namespace data
