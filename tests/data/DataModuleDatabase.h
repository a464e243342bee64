#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/DataModule_PG.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"

namespace data_tests {

// Data modules made from INI files that name the test cluster's clinical databases.
class DataModuleDatabase : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::PgCluster& cluster = testing_support::PgCluster::Shared();
    cluster.CreateDatabase("wound", testing_support::kWoundDatabaseSql);
    cluster.CreateDatabase("wound_empty", testing_support::kEmptyWoundDatabaseSql);
    cluster.CreateDatabase("patient", testing_support::kPatientDatabaseSql);
  }

  void TearDown() override { std::filesystem::remove(iniPath); }

  // A data module made by its create handler from an INI file naming these databases.
  std::unique_ptr<data::T_DataModule_PG> Create(const std::string& wound, const std::string& patient,
                                                const std::string& pgClient = "") {
    testing_support::WriteDatabaseIni(iniPath, wound, patient, pgClient);
    auto module = std::make_unique<data::T_DataModule_PG>(display);
    module->DataModuleCreate(iniPath);
    return module;
  }

  testing_support::RecordingDisplay display;
  std::string iniPath =
      (std::filesystem::temp_directory_path() / ("Jokusou-" + std::to_string(getpid()) + ".ini")).string();
};

}  // namespace data_tests
