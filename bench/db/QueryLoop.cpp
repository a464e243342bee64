// The ward list's prepared statement run in a loop on one libpq connection, reading every row, for the
// seconds given; prints the queries per second. Usage: db_bench_query_loop <ini-path> <seconds>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "data/Statements.h"
#include "rtl/IniFile.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const rtl::TIniFile ini(argv[1]);
  // A non-numeric or zero duration runs no queries; the rate printed is then 0 and the exit code
  // 0.
  const double seconds = std::atof(argv[2]);
  const std::string host = ini.ReadString("Database", "BedsoreDBServer", "");
  const std::string database = ini.ReadString("Database", "BedsoreDBName", "");
  const std::string user = ini.ReadString("Database", "USER_NAME", "");
  const std::string password = ini.ReadString("Database", "PASSWD", "");
  // A folder is the server's socket folder; anything else a dotted address.
  const char* keywords[] = {
      host.starts_with('/') ? "host" : "hostaddr", "dbname", "user", "password", "client_encoding", nullptr};
  const char* values[] = {host.c_str(), database.c_str(), user.c_str(), password.c_str(), "UTF8", nullptr};
  // PQfinish runs on every return below, including the one for a failed status.
  std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdbParams(keywords, values, 0), &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) return 1;

  using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
  const std::string statement(data::kWardKubunStatement);
  // Prepared once under the name ward, so each iteration only executes it and parsing stays out of
  // the timed loop.
  Result prepared(PQprepare(connection.get(), "ward", statement.c_str(), 0, nullptr), &PQclear);
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return 1;

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long queries = 0;
  std::size_t bytes = 0;
  while (std::chrono::steady_clock::now() < end) {
    // No parameters; the final 1 asks for the results in binary format.
    Result rows(PQexecPrepared(connection.get(), "ward", 0, nullptr, nullptr, nullptr, 1), &PQclear);
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) return 1;
    // Summing the length of column 0 over all rows reads every row the query returned.
    for (int row = 0; row < PQntuples(rows.get()); ++row)
      bytes += std::size_t(PQgetlength(rows.get(), row, 0));
    ++queries;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(queries) / elapsed);
  // Exit code 3 when queries ran but no row had a non-empty first column, so the printed rate did
  // not include reading any data.
  return bytes == 0 && queries > 0 ? 3 : 0;
}
