#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/ConnectionHealth.h"
#include "data/DatabaseGate.h"
#include "data/DatabaseProbe.h"
#include "data/PatientReadGuard.h"
#include "data/PictureRoot.h"
#include "data/Statements.h"
#include "data/UploadsInProgress.h"
#include "events/Events.h"
#include "pg/ClientLibrary.h"
#include "pg/Connection.h"
#include "pg/Query.h"
#include "pg/QueryRun.h"
#include "rtl/DateTime.h"
#include "rtl/FileWriting.h"
#include "rtl/IniFile.h"
#include "rtl/Mutex.h"
#include "rtl/SecretText.h"

namespace data {

// The settings of "Jokusou.ini" that the data module uses, in the order they are read.
struct Settings {
  std::string PatientDBServer;
  std::string PatientDBName;
  std::string BedsoreDBServer;
  std::string BedsoreDBName;
  std::string PG_Client;
  std::string USER_NAME;
  rtl::SecretText PASSWD;  // in memory left out of core dumps; copies share it
  std::string OutputPath;
  std::string RequireMount;   // "yes": the picture root must be a mount point
  std::string GroupWritable;  // "yes": the service's group may write what uploads make, not only read it
  // As the file has it; the data module reads the number (empty: kDefaultPatientReadsPerMinute).
  std::string PatientReadsPerMinute;
  // [Database] Port: the port of each server without one of its own; empty: the client library's default.
  std::string Port;
  // How the connections protect the password and the data on the way.
  std::string SSLMode;      // the client library's SSL mode; empty: its default, prefer
  std::string SSLRootCert;  // the certificate authorities that vouch for the database servers
  std::string RequireAuth;  // the ways of login the servers may ask for (client library 16 and later)
};

// Distinct patient records one client may read in a minute unless the settings say otherwise: ten a second,
// far above what a ward's client asks for.
inline constexpr std::size_t kDefaultPatientReadsPerMinute = 600;

// Reads the settings: section "Database" for the database keys (Port and the TLS keys among them), "Picture"
// for OutputPath, RequireMount and GroupWritable, "Service" for PatientReadsPerMinute.
Settings ReadSettings(const std::string& iniPath);
// The same from a file read already.
Settings ReadSettings(const rtl::TIniFile& ini);

// The modes of what uploads make below the picture root: GroupWritable read as the service reads it (a value
// that is neither yes nor no counts as no), or the group's too when the root is shared by its group
// (PictureRoot::SharedByGroup).
rtl::StoreModes StoreModesOf(const Settings& settings);

// How a connection logs in to `database` on `server` with the settings' user and password, and how it
// protects them.
pg::ConnectionSettings ConnectionSettingsFor(const std::string& database, const std::string& server,
                                             const Settings& settings);

// The one data module of the process: the two database connections with their queries, the picture root, and
// the operations the web module's handlers call.
class T_DataModule_PG {
 public:
  explicit T_DataModule_PG(
      events::Sink& events, PatientReadGuard::Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~T_DataModule_PG();
  T_DataModule_PG(const T_DataModule_PG&) = delete;
  T_DataModule_PG& operator=(const T_DataModule_PG&) = delete;

  // The create handler: reads the settings from the INI file, fills the configuration labels, then connects.
  // A failure leaves what was done before it (the settings are read and shown) and propagates to the caller.
  void DataModuleCreate(const std::string& iniPath);
  // The create handler in its two steps, for a caller that keeps the window answering while a database server
  // takes up to the connection time-out to answer: the settings, kept and shown; then the connections.
  Settings ReadConfiguration(const std::string& iniPath);
  // The first step from the settings file that start-up read once for everyone who needs it.
  Settings ReadConfiguration(const rtl::TIniFile& ini);
  void ConnectionStep(const Settings& settings);
  // The first step with settings from elsewhere than an INI file.
  void Configure(const Settings& settings);

  // The picture root, as the settings give it.
  const std::string& OutputPath() const { return FPictureRoot.OutputPath(); }
  // The picture root's folder and its state.
  PictureRoot& Pictures() { return FPictureRoot; }

  // Each returns a new JSON value owned by the caller. `arrival` is when the request arrived: it is answered
  // (or fails) within the query time-out from then, its wait for the database included.
  using Clock = std::chrono::steady_clock;
  rapidjson::Document GetWardKubunList(Clock::time_point arrival = Clock::now());
  rapidjson::Document GetBedsoreBunruiList(Clock::time_point arrival = Clock::now());
  rapidjson::Document GetBedsoreKubunList(std::int32_t Bunrui, Clock::time_point arrival = Clock::now());
  // The whole {"Result":{...}} envelope.
  rapidjson::Document GetPatientInfo(std::int32_t PATIENT_ID, Clock::time_point arrival = Clock::now());
  // The same, noting in `read` whether the patient was found.
  rapidjson::Document GetPatientInfo(std::int32_t PATIENT_ID, events::PatientRead& read,
                                     Clock::time_point arrival = Clock::now());
  // Whether `client` may read the record of PATIENT_ID now: nothing when it may (the read is counted), else
  // how long until it may read another new one.
  std::optional<PatientReadGuard::Refusal> PatientReadRefusal(std::string_view client,
                                                              std::int32_t PATIENT_ID) {
    return FPatientReads.Admit(client, PATIENT_ID);
  }
  // Distinct records a client may read in a minute; 0 when there is no limit.
  std::size_t PatientReadsPerMinute() const { return FPatientReads.Limit(); }
  static int NenreiCalk(const rtl::DateTime& birthDate);  // age in whole years today
  static int NenreiCalk(const rtl::DateTime& birthDate, const rtl::DateTime& today);  // age on `today`

  // --- picture filing ---
  // Files one upload; true exactly when the photograph and both reduced copies were stored. The picture's
  // text in `Obj` is decoded in place: its string is overwritten with the picture's bytes.
  bool PictureTransfer(rapidjson::Value& Obj);
  // The same, noting in `filed` the patient number, file name and size it read, also when it fails (and, when
  // `filed` is an upload in progress, in Uploads() before the picture is stored), and why the photograph was
  // not filed when it returns false.
  bool PictureTransfer(rapidjson::Value& Obj, events::Upload& filed);

  events::Sink& Events() { return FEvents; }
  // The uploads being served, each until its audit line is told.
  UploadsInProgress& Uploads() { return FUploads; }

  // --- the connections' health ---
  // How long a check waits for a connection's answer.
  static constexpr std::chrono::milliseconds kCheckBound = std::chrono::seconds(2);
  // Checks both connections at once, each by a trivial statement that goes through the connection's line as
  // a request's would, so that it waits behind a stuck statement as requests do; each check answers within
  // `bound`. Wound database first, then the patient database.
  std::vector<ConnectionCheck> CheckConnections(std::chrono::milliseconds bound = kCheckBound);
  // Both databases seen both ways at once (DatabaseProbe): a new session each, made with the parameters of
  // the module's connection through its driver link, and the connections checked as CheckConnections does;
  // all within `bound`. Wound database first.
  std::vector<DatabaseProbe> ProbeDatabases(std::chrono::milliseconds bound = kCheckBound);

 private:
  // The tests and benchmarks reach the two connections through it (tests/support), to make a database stall
  // or to send the queries one by one; the service itself never does.
  friend class DataModuleConnections;

  // The driver link: where the client library is loaded from (PG_Client), loaded at the first connection.
  pg::ClientLibrary FDPhysPgDriverLink1;
  pg::Connection FDConnection_BedSore{FDPhysPgDriverLink1};    // the wound database: the lookup lists
  pg::Connection FDConnection_PatientDB{FDPhysPgDriverLink1};  // the patient database

  pg::Query FDQuery_WardKubun{FDConnection_BedSore, std::string(kWardKubunStatement), WardKubunColumns()};
  pg::Query FDQuery_BedsoreBunruiList{FDConnection_BedSore, std::string(kBedsoreBunruiListStatement),
                                      BedsoreBunruiListColumns()};
  pg::Query FDQuery_BedsoreKubunList{FDConnection_BedSore, std::string(kBedsoreKubunListStatement),
                                     BedsoreKubunListColumns()};
  pg::Query FDQuery_PatientInfo{FDConnection_PatientDB, std::string(kPatientInfoStatement),
                                PatientInfoColumns()};

  // Gives both connections their parameters and the driver link its library, opening nothing; the gates
  // must be held.
  void SetUpConnections(const Settings& settings);
  // The connection step of the create handler.
  void ConnectDatabases(const Settings& settings);
  // Tells the operator when the settings ask for what the client library cannot do.
  void WarnOfUnsupportedSettings(const Settings& settings);
  // Tells the operator, after each connection is opened, when a password went without encryption.
  void WarnOfPasswordWithoutEncryption(const pg::Connection& connection);
  // A message that stops what was being done, and a warning that stops nothing, for the operator.
  void TellOperator(std::string message) {
    FEvents.Publish(events::OperatorMessage{events::OperatorMessage::Kind::Message, std::move(message)});
  }
  void Warn(std::string warning) {
    FEvents.Publish(events::OperatorMessage{events::OperatorMessage::Kind::Warning, std::move(warning)});
  }

  // Runs a query on one database for a request that arrived at `arrival`, by the query time-out from then,
  // its wait for its turn included; afterwards the run holds its rows or its failure.
  void RunOnBedsore(const std::shared_ptr<pg::QueryRun>& run, Clock::time_point arrival);
  void RunOnPatientDB(const std::shared_ptr<pg::QueryRun>& run, Clock::time_point arrival);
  // Runs a query on `gate`'s connection as RunOnBedsore does, telling its event sink how long it took and
  // noting how it ended.
  void RunNoted(DatabaseGate& gate, pg::Connection& connection, ConnectionRecord& record, const char* name,
                const std::shared_ptr<pg::QueryRun>& run, Clock::time_point arrival);
  // Notes how a run or a connection attempt on a connection ended, and tells its event sink when that changes
  // its condition.
  void NoteOutcome(ConnectionRecord& record, const char* connection, const pg::QueryRun& run);
  void NoteFailure(ConnectionRecord& record, const char* connection, std::string message);
  // Opens a connection at start-up, noting a failure.
  void OpenNoted(pg::Connection& connection, ConnectionRecord& record, const char* name);
  ConnectionCheck Check(ConnectionProbe::Result found, DatabaseGate& gate, ConnectionRecord& record,
                        const char* name, std::chrono::milliseconds bound);

  events::Sink& FEvents;
  UploadsInProgress FUploads{FEvents};
  PictureRoot FPictureRoot;
  // The day folders this process has swept of leftovers since it started.
  rtl::LeftoverSweeps FLeftoverSweeps;
  PatientReadGuard FPatientReads;
  // Only one request at a time may use a connection, and the requests waiting meanwhile are served together;
  // each database has a line of its own, so a stalled one holds up neither the other nor the requests that
  // need no database (uploads). The queries only describe their statements: each request runs one with
  // values of its own.
  DatabaseGate FBedsoreGate{FDConnection_BedSore};
  DatabaseGate FPatientGate{FDConnection_PatientDB};

  // The checks' statement on each connection, what happened on each, and the checks, whose threads use the
  // connections and so end before them.
  pg::Query FDQuery_BedSoreCheck{FDConnection_BedSore, std::string(kCheckStatement), CheckColumns()};
  pg::Query FDQuery_PatientDBCheck{FDConnection_PatientDB, std::string(kCheckStatement), CheckColumns()};
  ConnectionRecord FBedsoreRecord, FPatientRecord;
  // The parameters the connections were last given, for the probes' new sessions: the connections' own are
  // theirs only while their gate is held, which a probe must not wait for.
  rtl::Mutex FParametersMutex;
  pg::ConnectionSettings FBedsoreParameters GUARDED_BY(FParametersMutex);
  pg::ConnectionSettings FPatientParameters GUARDED_BY(FParametersMutex);
  ConnectionProbe FBedsoreProbe, FPatientProbe;
};

// The process-wide data module, set at start-up and cleared at the end; handlers reach it through this.
extern T_DataModule_PG* DataModule_PG;

// Makes a data module the process's for as long as it lives, and clears it again, also when the scope is left
// by an exception: a cleared reference turns requests away instead of letting them reach a module that is
// gone.
class InstalledDataModule {
 public:
  explicit InstalledDataModule(T_DataModule_PG& module) { DataModule_PG = &module; }
  ~InstalledDataModule() { DataModule_PG = nullptr; }
  InstalledDataModule(const InstalledDataModule&) = delete;
  InstalledDataModule& operator=(const InstalledDataModule&) = delete;
};

}  // namespace data
