// Runs the HTTP service with the real web module and a data module made from the INI file given, on the port
// given, until SIGINT or SIGTERM. Usage: db_bench_server <port> <ini-path> [one-by-one]
// "one-by-one": the requests that queue for a connection are still served together by the one at the
// connection, but their queries run one after another, a round trip each, instead of in one pipeline.
#include <string>

#include "bench/common/BenchService.h"
#include "data/DataModule_PG.h"
#include "rtl/Exception.h"
#include "tests/support/DataModuleConnections.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const bool oneByOne = argc == 4 && std::string(argv[3]) == "one-by-one";
  if (argc == 4 && !oneByOne) return 2;
  const auto port = bench::PortArgument(argv[1]);
  if (!port) return 2;
  const sigset_t stopSignals = bench::BlockStopSignals();

  bench::NoDisplay display;
  data::T_DataModule_PG module(display);
  try {
    module.DataModuleCreate(argv[2]);
  } catch (const rtl::Exception&) {
    return 1;
  }
  data::DataModuleConnections::BedSore(module).Pipelining = !oneByOne;
  data::DataModuleConnections::PatientDB(module).Pipelining = !oneByOne;
  const data::InstalledDataModule installed(module);
  bench::ServeUntilStopped(*port, stopSignals);
  return 0;
}
