/*
 * Holds the process-wide module pointer, null until installed. Construction sets the default
 * patient-read limit and attaches a password-encryption warning to both connections after each
 * connect.
 */
#include "data/DataModule_PG.h"

namespace data {

T_DataModule_PG* DataModule_PG = nullptr;

T_DataModule_PG::T_DataModule_PG(events::Sink& events, PatientReadGuard::Clock clock)
    : FEvents(events), FPatientReads(std::move(clock)) {
  FPatientReads.SetLimit(kDefaultPatientReadsPerMinute);
  for (pg::Connection* connection : {&FDConnection_BedSore, &FDConnection_PatientDB})
    connection->AfterConnect = [this, connection] { WarnOfPasswordWithoutEncryption(*connection); };
}

T_DataModule_PG::~T_DataModule_PG() = default;

}  // namespace data
