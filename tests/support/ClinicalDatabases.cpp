/*
 * Builds fixed clinical test data on the shared PostgreSQL cluster and the settings that point the
 * program at it. The SQL constants hold table definitions and rows. CreateClinicalDatabases hands
 * two of them to PgCluster::Shared().CreateDatabase. ClusterDatabaseIni produces the matching
 * [Database] keys, and WriteDatabaseIni adds a client path and a picture folder to them before
 * writing the file.
 */
#include "tests/support/ClinicalDatabases.h"

#include "tests/support/PgCluster.h"

namespace testing_support {

// Table and column names are double-quoted, so PostgreSQL keeps their mixed case, and any query
// must quote them the same way. '体幹 背面' in the character(30) column comes back blank-padded to 30
// characters. '内科  ' keeps its two trailing blanks because its column is varying. E'…' turns \t
// into a real tab.
const char* const kWoundDatabaseSql = R"sql(
CREATE TABLE "WardKubunTable" ("WardKubunID" integer PRIMARY KEY, "WardKubun" character varying(10));
INSERT INTO "WardKubunTable" VALUES (3, '外科'), (1, '内科  '), (4, NULL), (2, 'a"b\c');

CREATE TABLE "PartGroupTable" ("PartGroupID" integer PRIMARY KEY, "PartGroup" character(30));
INSERT INTO "PartGroupTable" VALUES (3, '下肢'), (1, '頭部'), (2, '体幹 背面');

CREATE TABLE "PartTable" ("PartGroupID" integer, "PartID" integer, "PartName" character varying(20),
                          PRIMARY KEY ("PartGroupID", "PartID"));
INSERT INTO "PartTable" VALUES (3, 2, '踵'), (3, 1, '仙骨部'), (1, 1, '後頭部'), (0, 1, 'ゼロ番'),
                               (3, 3, E'外\tくるぶし'), (1, 2, NULL);
)sql";

// Only the column types match the full fixture: PartTable here has no primary key.
const char* const kEmptyWoundDatabaseSql = R"sql(
CREATE TABLE "WardKubunTable" ("WardKubunID" integer PRIMARY KEY, "WardKubun" character varying(10));
CREATE TABLE "PartGroupTable" ("PartGroupID" integer PRIMARY KEY, "PartGroup" character(30));
CREATE TABLE "PartTable" ("PartGroupID" integer, "PartID" integer, "PartName" character varying(20));
)sql";

// Only "PartName" differs in type from the full fixture, with one row in each table.
const char* const kTextColumnWoundDatabaseSql = R"sql(
CREATE TABLE "WardKubunTable" ("WardKubunID" integer PRIMARY KEY, "WardKubun" character varying(10));
INSERT INTO "WardKubunTable" VALUES (1, '内科');
CREATE TABLE "PartGroupTable" ("PartGroupID" integer PRIMARY KEY, "PartGroup" character(30));
INSERT INTO "PartGroupTable" VALUES (1, '頭部');
CREATE TABLE "PartTable" ("PartGroupID" integer, "PartID" integer, "PartName" text);
INSERT INTO "PartTable" VALUES (1, 1, '後頭部');
)sql";

// Row 4 is null in every column but its key. The first row's Furigana keeps two trailing blanks,
// because its column is varying.
const char* const kPatientDatabaseSql = R"sql(
CREATE TABLE "PatientTable" ("Patient_ID" integer PRIMARY KEY, "Furigana" character varying(30),
                             "Namae" character varying(30), "Gender" smallint, "BDay" date);
INSERT INTO "PatientTable" VALUES
  (1234, 'ヤマダ タロウ  ', '山田 太郎', 1, '1970-05-03'),
  (2, 'サトウ ハナコ', '佐藤 花子', 0, '1989-01-08'),
  (3, 'スズキ ユキ', '鈴木 雪', 2, '2019-05-01'),
  (4, NULL, NULL, NULL, NULL);
)sql";

// Both databases go to the same process-wide cluster. The wound database always gets the full
// fixture, never the empty or text-column one.
void CreateClinicalDatabases(const std::string& woundDatabase, const std::string& patientDatabase) {
  PgCluster::Shared().CreateDatabase(woundDatabase, kWoundDatabaseSql);
  PgCluster::Shared().CreateDatabase(patientDatabase, kPatientDatabaseSql);
}

// Keys go into [Database] in the order set, and the user is always PgCluster::kUser. An empty
// password falls back to the cluster's own, so ClusterDatabaseIni("wound", "patient") yields
// PASSWD equal to PgCluster::Shared().Password().
IniText ClusterDatabaseIni(const std::string& woundDatabase, const std::string& patientDatabase,
                           const std::string& server, const std::string& password) {
  return IniText()
      .Set("Database", "PatientDBServer", server)
      .Set("Database", "PatientDBName", patientDatabase)
      .Set("Database", "BedsoreDBServer", server)
      .Set("Database", "BedsoreDBName", woundDatabase)
      .Set("Database", "USER_NAME", PgCluster::kUser)
      .Set("Database", "PASSWD", password.empty() ? PgCluster::Shared().Password() : password);
}

// Builds on ClusterDatabaseIni with its default server and password, adding PG_Client to
// [Database] and a [Picture] section after it. An empty pgClient or outputPath still writes the
// key, as "PG_Client=" or "OutputPath=".
void WriteDatabaseIni(const std::string& path, const std::string& woundDatabase,
                      const std::string& patientDatabase, const std::string& pgClient,
                      const std::string& outputPath) {
  ClusterDatabaseIni(woundDatabase, patientDatabase)
      .Set("Database", "PG_Client", pgClient)
      .Set("Picture", "OutputPath", outputPath)
      .WriteTo(path);
}

}  // namespace testing_support
