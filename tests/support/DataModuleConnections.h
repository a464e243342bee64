#pragma once

#include "data/DataModule_PG.h"
#include "pg/Connection.h"

namespace data {

// The data module's two connections, for tests that make a database stall or move and for benchmarks that
// send the queries one by one: the service never reaches them.
class DataModuleConnections {
 public:
  static pg::Connection& BedSore(T_DataModule_PG& module) { return module.FDConnection_BedSore; }
  static pg::Connection& PatientDB(T_DataModule_PG& module) { return module.FDConnection_PatientDB; }
};

}  // namespace data
