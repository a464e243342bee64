#pragma once

#include "tests/support/DataServiceTest.h"
#include "tests/support/PgCluster.h"

namespace fault {

// The service as the program runs it, its data module connected to the test cluster's databases through its
// INI file.
class FaultService : public testing_support::DataServiceTest {
 protected:
  static void SetUpTestSuite() { CreateClinicalDatabases(); }

  void SetUp() override {
    if (!testing_support::PgCluster::Shared().Running()) testing_support::PgCluster::Shared().Start();
    Serve("wound", "patient");
  }
};

}  // namespace fault
