/*
 * Prepares and opens the data module's two PostgreSQL connections. ConnectionSettingsFor builds
 * one connection's parameters from the settings, and SetUpConnections gives both connections
 * theirs and keeps a copy of each under FParametersMutex. ConnectDatabases does this with both
 * gates held, warns about settings the loaded client library cannot honour, and then opens each
 * connection.
 */
#include <mutex>

#include "data/DataModule_PG.h"

namespace data {

namespace {

void SetUp(pg::Connection& connection, const std::string& database, const std::string& server,
           const Settings& settings) {
  // Closing first makes the new settings apply at the next open instead of leaving a session made
  // with the old ones.
  connection.Close();
  connection.Settings = ConnectionSettingsFor(database, server, settings);
}

}  // namespace

pg::ConnectionSettings ConnectionSettingsFor(const std::string& database, const std::string& server,
                                             const Settings& settings) {
  return {.server = server,
          .database = database,
          .user = settings.USER_NAME,
          .password = settings.PASSWD,
          .port = settings.Port,
          .sslMode = settings.SSLMode,
          .sslRootCert = settings.SSLRootCert,
          .requireAuth = settings.RequireAuth};
}

void T_DataModule_PG::WarnOfUnsupportedSettings(const Settings& settings) {
  // A RequireAuth that is empty or only spaces and tabs needs no warning; any other value is
  // warned about unless the loaded libpq accepts the require_auth keyword.
  if (settings.RequireAuth.find_first_not_of(" \t") == std::string::npos) return;
  if (FDPhysPgDriverLink1.KnowsKeyword("require_auth")) return;
  Warn("[Database] RequireAuth=" + settings.RequireAuth + " は読み込んだクライアントライブラリ (libpq " +
       FDPhysPgDriverLink1.VersionText() + ") では使えないため無視します。libpq 16 以降が必要です");
}

void T_DataModule_PG::WarnOfPasswordWithoutEncryption(const pg::Connection& connection) {
  if (!connection.PasswordWithoutEncryption()) return;
  const std::string& database = connection.Settings.database;
  // An empty database name is shown in the warning as a default marker.
  Warn("暗号化されていない接続でパスワードを使ってデータベースにログインしました: データベース " +
       (database.empty() ? std::string("(既定)") : database) + ", サーバー " + connection.ServerReached() +
       "。パスワードと患者データが経路上で読み取られるおそれがあります。[Database] "
       "SSLMode=verify-full と SSLRootCert を設定してください");
}

void T_DataModule_PG::SetUpConnections(const Settings& settings) {
  SetUp(FDConnection_BedSore, settings.BedsoreDBName, settings.BedsoreDBServer, settings);
  SetUp(FDConnection_PatientDB, settings.PatientDBName, settings.PatientDBServer, settings);
  FDPhysPgDriverLink1.SetVendorLib(settings.PG_Client);
  // Both copies are taken together under the mutex, after both connections have their settings.
  rtl::MutexLock lock(FParametersMutex);
  FBedsoreParameters = FDConnection_BedSore.Settings;
  FPatientParameters = FDConnection_PatientDB.Settings;
}

// Both connections get their parameters before either is opened: a wound database that is down at start-up
// must not leave the patient connection without parameters, which would fail patient requests until the next
// start. The connection that is not opened here connects at its first request.
void T_DataModule_PG::ConnectDatabases(const Settings& settings) {
  // scoped_lock takes both gates with deadlock avoidance, even against another holder that locks
  // them in a different order.
  std::scoped_lock lock(FBedsoreGate, FPatientGate);
  SetUpConnections(settings);
  WarnOfUnsupportedSettings(settings);
  OpenNoted(FDConnection_BedSore, FBedsoreRecord, kBedsoreConnectionName);
  OpenNoted(FDConnection_PatientDB, FPatientRecord, kPatientConnectionName);
}

}  // namespace data
