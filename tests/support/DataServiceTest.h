#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "data/DataModule_PG.h"
#include "http/HttpServer.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/ScratchFolder.h"
#include "web/WebModule1.h"

namespace testing_support {

// The service as the program runs it: the real web module on real sockets, over a data module that is the
// process's and files pictures under a scratch folder of its own. The test binary links the web and http
// layers.
class DataServiceTest : public testing::Test {
 protected:
  // The shared cluster's "wound" and "patient" databases, for suites whose data module connects.
  static void CreateClinicalDatabases() { testing_support::CreateClinicalDatabases("wound", "patient"); }

  void TearDown() override { StopServing(); }

  // Starts the service over a new data module. With database names, its settings name them on the shared
  // cluster and it connects, as at start-up; without, its settings name the picture folder only and it
  // connects to nothing. `moreIni` is added to the settings file (a [Service] section, say). The data module
  // reads the time from `clock_`.
  void Serve(const std::string& woundDatabase = "", const std::string& patientDatabase = "",
             const std::string& moreIni = "") {
    StopServing();
    // The picture root is the administrator's: there before the service starts.
    std::filesystem::create_directories(Pictures());
    const std::string ini = (scratch_ / "Jokusou.ini").string();
    module_ = std::make_unique<data::T_DataModule_PG>(display_, clock_);
    if (woundDatabase.empty() && patientDatabase.empty()) {
      IniText().Set("Picture", "OutputPath", Pictures().string()).Append(moreIni).WriteTo(ini);
      module_->ReadConfiguration(ini);
    } else {
      ClusterDatabaseIni(woundDatabase, patientDatabase)
          .Set("Picture", "OutputPath", Pictures().string())
          .Append(moreIni)
          .WriteTo(ini);
      module_->DataModuleCreate(ini);
    }
    display_.Clear();  // the test sees what the service did, not what start-up showed
    installed_.emplace(*module_);
    server_ = std::make_unique<http::HttpServer>(&web::NewWebModule1);
    server_->SetDefaultPort(0);
    server_->SetActive(true);
    port_ = server_->ListeningPort();
  }

  void StopServing() {
    server_.reset();
    installed_.reset();
    module_.reset();
  }

  std::filesystem::path Pictures() const { return scratch_ / "Pictures"; }

  ScratchFolder scratch_{"bedsore-service"};
  RecordingDisplay display_;
  data::PatientReadGuard::Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::unique_ptr<data::T_DataModule_PG> module_;
  std::optional<data::InstalledDataModule> installed_;
  std::unique_ptr<http::HttpServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
