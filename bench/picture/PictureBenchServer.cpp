// Runs the HTTP service with the real web module and a data module that files pictures under the folder
// given, showing nothing, on the port given, until SIGINT or SIGTERM.
#include "bench/common/BenchService.h"
#include "data/DataModule_PG.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto port = bench::PortArgument(argv[1]);
  if (!port) return 2;
  const sigset_t stopSignals = bench::BlockStopSignals();

  bench::NoDisplay display;
  data::T_DataModule_PG module(display);
  data::Settings settings;
  settings.OutputPath = argv[2];
  module.Configure(settings);
  const data::InstalledDataModule installed(module);
  bench::ServeUntilStopped(*port, stopSignals);
  return 0;
}
