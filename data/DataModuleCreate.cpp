#include <unistd.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "data/DataModule_PG.h"
#include "rtl/AsciiText.h"
#include "rtl/GroupAccess.h"
#include "rtl/IniFile.h"
#include "rtl/IntegerOr0.h"

namespace data {

Settings ReadSettings(const std::string& iniPath) {
  return ReadSettings(rtl::TIniFile(iniPath));
}

Settings ReadSettings(const rtl::TIniFile& ini) {
  Settings settings;
  settings.PatientDBServer = ini.ReadString("Database", "PatientDBServer", "");
  settings.PatientDBName = ini.ReadString("Database", "PatientDBName", "");
  settings.BedsoreDBServer = ini.ReadString("Database", "BedsoreDBServer", "");
  settings.BedsoreDBName = ini.ReadString("Database", "BedsoreDBName", "");
  settings.PG_Client = ini.ReadString("Database", "PG_Client", "");
  settings.USER_NAME = ini.ReadString("Database", "USER_NAME", "");
  settings.PASSWD = ini.ReadSecret("Database", "PASSWD");
  settings.OutputPath = ini.ReadString("Picture", "OutputPath", "");
  settings.RequireMount = ini.ReadString("Picture", "RequireMount", "");
  settings.GroupWritable = ini.ReadString("Picture", "GroupWritable", "");
  settings.PatientReadsPerMinute = ini.ReadString("Service", "PatientReadsPerMinute", "");
  settings.Port = ini.ReadString("Database", "Port", "");
  settings.SSLMode = ini.ReadString("Database", "SSLMode", "");
  settings.SSLRootCert = ini.ReadString("Database", "SSLRootCert", "");
  settings.RequireAuth = ini.ReadString("Database", "RequireAuth", "");
  return settings;
}

namespace {

// A setting that is switched on or off; nullopt for a value that is neither.
std::optional<bool> OnOrOff(std::string_view value) {
  for (std::string_view off : {"", "no", "false", "off", "0"})
    if (rtl::EqualsIgnoringAsciiCase(value, off)) return false;
  for (std::string_view on : {"yes", "true", "on", "1"})
    if (rtl::EqualsIgnoringAsciiCase(value, on)) return true;
  return std::nullopt;
}

// The limit the setting's text asks for. A text that is not a number of 0 or more must not switch the guard
// off, as the integer-or-0 rule would: the operator is told, and the default stays.
std::size_t PatientReadLimit(const std::string& text, events::Sink& events) {
  if (text.empty()) return kDefaultPatientReadsPerMinute;
  const std::optional<std::int32_t> limit = rtl::TryParseInteger(text);
  if (limit && *limit >= 0) return std::size_t(*limit);
  events.Publish(events::OperatorMessage{
      events::OperatorMessage::Kind::Message,
      "[Service] PatientReadsPerMinute '" + text + "' は 0 以上の整数ではありません。" +
          std::to_string(kDefaultPatientReadsPerMinute) + " を使います。"});
  return kDefaultPatientReadsPerMinute;
}

}  // namespace

rtl::StoreModes StoreModesOf(const Settings& settings) {
  return PictureRoot::ModesFor(settings.OutputPath, OnOrOff(settings.GroupWritable).value_or(false));
}

void T_DataModule_PG::DataModuleCreate(const std::string& iniPath) {
  ConnectionStep(ReadConfiguration(iniPath));
}

Settings T_DataModule_PG::ReadConfiguration(const std::string& iniPath) {
  return ReadConfiguration(rtl::TIniFile(iniPath));
}

Settings T_DataModule_PG::ReadConfiguration(const rtl::TIniFile& ini) {
  Settings settings = ReadSettings(ini);
  Configure(settings);
  return settings;
}

void T_DataModule_PG::Configure(const Settings& settings) {
  FPatientReads.SetLimit(PatientReadLimit(settings.PatientReadsPerMinute, FEvents));
  const std::optional<bool> requireMount = OnOrOff(settings.RequireMount);
  const std::optional<bool> groupWritable = OnOrOff(settings.GroupWritable);
  // The file system the root is on now is the one it must stay on.
  FPictureRoot.Configure(settings.OutputPath, requireMount.value_or(true), groupWritable.value_or(false));
  // Already now, not only at the connection step: the service may start, and a request come, before that
  // step (run beside the window) has begun, and the request then connects by itself with these parameters
  // rather than with the client library's defaults.
  {
    std::scoped_lock lock(FBedsoreGate, FPatientGate);
    SetUpConnections(settings);
  }

  // Shown as the file has them before any connection is tried: an operator facing a failed connection sees
  // which server and database it was.
  FEvents.Publish(events::DataSources{settings.BedsoreDBServer, settings.BedsoreDBName,
                                      settings.PatientDBServer, settings.PatientDBName, settings.OutputPath});
  // A desktop operator outside the store's group could file nothing; told at start rather than at each
  // upload.
  if (const std::string hint = rtl::GroupMembershipHint(FPictureRoot.Path(), R_OK | W_OK | X_OK);
      !hint.empty())
    TellOperator("保存先 \"" + FPictureRoot.Path() + "\" に写真を保存できません: " + hint);
  // A requirement that cannot be read is taken as meant: a mount point is required.
  if (!requireMount)
    TellOperator("[Picture] RequireMount=" + settings.RequireMount +
                 " は yes でも no でもありません。yes とみなします");
  // Nor does one that cannot be read open the store to more than the service itself.
  if (!groupWritable)
    TellOperator("[Picture] GroupWritable=" + settings.GroupWritable +
                 " は yes でも no でもありません。no とみなします");
}

void T_DataModule_PG::ConnectionStep(const Settings& settings) {
  ConnectDatabases(settings);
}

}  // namespace data
