#pragma once

#include <memory>
#include <string>

#include "data/DataModule_PG.h"
#include "host/UBedsoreMainForm.h"
#include "host/WindowDisplay.h"
#include "http/WebModule.h"

namespace host {

// The process's long-lived objects. Made in start-up order after the application object: the window (its
// create handler makes the HTTP service, not yet listening), then the data module, whose create handler reads
// the INI file, connects and fills the configuration labels. Released in the ending order: the service is
// stopped and its connection threads have ended before the data module and then the window go, so no
// request runs against a released data module.
class ServerApplication {
 public:
  ServerApplication(http::WebModuleClass moduleClass, const std::string& iniPath);
  ~ServerApplication();
  ServerApplication(const ServerApplication&) = delete;
  ServerApplication& operator=(const ServerApplication&) = delete;

  T_BedsoreMainForm& MainForm() { return *FMainForm; }
  data::T_DataModule_PG& DataModule() { return *FDataModule; }

 private:
  std::unique_ptr<T_BedsoreMainForm> FMainForm;
  std::unique_ptr<WindowDisplay> FDisplay;
  std::unique_ptr<data::T_DataModule_PG> FDataModule;
};

}  // namespace host
