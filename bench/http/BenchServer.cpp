// Runs the HTTP service with the real web module on the port given, until SIGINT or SIGTERM.
#include "bench/common/BenchService.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto port = bench::PortArgument(argv[1]);
  if (!port) return 2;
  const sigset_t stopSignals = bench::BlockStopSignals();
  bench::ServeUntilStopped(*port, stopSignals);
  return 0;
}
