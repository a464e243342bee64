#include "data/DataModule_PG.h"
#include "rtl/IniFile.h"

namespace data {

Settings ReadSettings(const std::string& iniPath) {
  const rtl::TIniFile ini(iniPath);
  Settings settings;
  settings.PatientDBServer = ini.ReadString("Database", "PatientDBServer", "");
  settings.PatientDBName = ini.ReadString("Database", "PatientDBName", "");
  settings.BedsoreDBServer = ini.ReadString("Database", "BedsoreDBServer", "");
  settings.BedsoreDBName = ini.ReadString("Database", "BedsoreDBName", "");
  settings.PG_Client = ini.ReadString("Database", "PG_Client", "");
  settings.USER_NAME = ini.ReadString("Database", "USER_NAME", "");
  settings.PASSWD = ini.ReadString("Database", "PASSWD", "");
  settings.OutputPath = ini.ReadString("Picture", "OutputPath", "");
  return settings;
}

void T_DataModule_PG::DataModuleCreate(const std::string& iniPath) {
  ConnectionStep(ReadConfiguration(iniPath));
}

Settings T_DataModule_PG::ReadConfiguration(const std::string& iniPath) {
  Settings settings = ReadSettings(iniPath);
  Configure(settings);
  return settings;
}

void T_DataModule_PG::Configure(const Settings& settings) {
  FOutputPath = settings.OutputPath;

  // Shown as the file has them before any connection is tried: an operator facing a failed connection sees
  // which server and database it was.
  FDisplay.SetLabel(DisplayLabel::ServerPath1, settings.BedsoreDBServer);
  FDisplay.SetLabel(DisplayLabel::DatabaseName1, settings.BedsoreDBName);
  FDisplay.SetLabel(DisplayLabel::ServerPath2, settings.PatientDBServer);
  FDisplay.SetLabel(DisplayLabel::DatabaseName2, settings.PatientDBName);
  FDisplay.SetLabel(DisplayLabel::SavePath, FOutputPath);
}

void T_DataModule_PG::ConnectionStep(const Settings& settings) {
  ConnectDatabases(settings);
}

}  // namespace data
