#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/DataModule_PG.h"
#include "http/HttpServer.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"
#include "web/WebModule1.h"

namespace fault {

// The service as the program runs it: the real web module on real sockets, a data module connected to the
// test cluster's databases through its INI file, and a picture root in a scratch folder of its own.
class FaultService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& cluster = testing_support::PgCluster::Shared();
    cluster.CreateDatabase("wound", testing_support::kWoundDatabaseSql);
    cluster.CreateDatabase("patient", testing_support::kPatientDatabaseSql);
  }

  void SetUp() override {
    if (!testing_support::PgCluster::Shared().Running()) testing_support::PgCluster::Shared().Start();
    scratch_ = std::filesystem::temp_directory_path() / ("bedsore-fault-" + std::to_string(::getpid()));
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    const std::string ini = (scratch_ / "Jokusou.ini").string();
    testing_support::WriteDatabaseIni(ini, "wound", "patient", "", Pictures().string());
    module_ = std::make_unique<data::T_DataModule_PG>(display_);
    module_->DataModuleCreate(ini);
    data::DataModule_PG = module_.get();
    server_ = std::make_unique<http::HttpServer>(&web::NewWebModule1);
    server_->SetDefaultPort(0);
    server_->SetActive(true);
    port_ = server_->ListeningPort();
  }

  void TearDown() override {
    server_.reset();
    data::DataModule_PG = nullptr;
    module_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  std::filesystem::path Pictures() const { return scratch_ / "Pictures"; }

  std::filesystem::path scratch_;
  testing_support::RecordingDisplay display_;
  std::unique_ptr<data::T_DataModule_PG> module_;
  std::unique_ptr<http::HttpServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace fault
