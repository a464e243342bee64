#pragma once

#include <string>

#include "tests/support/IniText.h"

namespace testing_support {

// Test contents of the wound database: lists whose rows were inserted out of order, with Japanese text, a
// quote, a backslash, a tab, a null and trailing blanks (in both character and varying character columns).
// Parts exist for groups 0, 1 and 3.
extern const char* const kWoundDatabaseSql;
// The same tables without rows.
extern const char* const kEmptyWoundDatabaseSql;
// The wound tables with "PartName" declared as unbounded text.
extern const char* const kTextColumnWoundDatabaseSql;
// The patient table with patients 1234 (male, born 3 May 1970), 2 (Gender 0), 3 (Gender 2), 4 (no birth
// date).
extern const char* const kPatientDatabaseSql;

// Makes a wound database and a patient database of the contents above on the shared cluster.
void CreateClinicalDatabases(const std::string& woundDatabase, const std::string& patientDatabase);

// The [Database] section for the two databases on the shared cluster, both on `server`, as its login role
// with `password` (empty: the cluster's).
IniText ClusterDatabaseIni(const std::string& woundDatabase, const std::string& patientDatabase,
                           const std::string& server = "127.0.0.1", const std::string& password = "");

// Writes a "Jokusou.ini" with both servers at 127.0.0.1, the given database names, the shared cluster's login
// role and password, and `pgClient` as PG_Client.
void WriteDatabaseIni(const std::string& path, const std::string& woundDatabase,
                      const std::string& patientDatabase, const std::string& pgClient = "",
                      const std::string& outputPath = "");

}  // namespace testing_support
