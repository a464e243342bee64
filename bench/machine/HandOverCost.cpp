// The CPU time one thread's wake-up of another costs on this machine: two threads pass a turn back and forth
// through condition variables, as a request waiting for the database is woken by the one that got its answer.
// Measured with the two threads on different processors, then on the same one; prints the CPU time (both
// threads together) and the wall time of each hand-over. Usage: handover_cost [hand-overs]
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void PinTo(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(processor), &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    std::fprintf(stderr, "cannot run on processor %d\n", processor);
    std::exit(1);
  }
}

void Measure(const char* label, int firstProcessor, int secondProcessor, long handOvers) {
  std::mutex mutex;
  std::condition_variable turnOf[2];
  int turn = 0;
  auto player = [&](int me, int processor) {
    PinTo(processor);
    for (long i = 0; i < handOvers / 2; ++i) {
      std::unique_lock lock(mutex);
      turnOf[me].wait(lock, [&] { return turn == me; });
      turn = 1 - me;
      lock.unlock();
      turnOf[1 - me].notify_one();
    }
  };
  const double cpuBefore = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double wallBefore = Seconds(CLOCK_MONOTONIC);
  std::thread first(player, 0, firstProcessor);
  std::thread second(player, 1, secondProcessor);
  first.join();
  second.join();
  const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
  const double wall = Seconds(CLOCK_MONOTONIC) - wallBefore;
  std::printf("%s: %.2f us CPU, %.2f us wall a hand-over\n", label, cpu * 1e6 / double(handOvers),
              wall * 1e6 / double(handOvers));
}

}  // namespace

int main(int argc, char** argv) {
  const long handOvers = argc > 1 ? std::atol(argv[1]) : 400000;
  if (std::thread::hardware_concurrency() > 1) Measure("different processors", 0, 1, handOvers);
  Measure("same processor", 0, 0, handOvers);
}
