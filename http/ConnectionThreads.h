#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/ConnectionsPerAddress.h"
#include "http/ModulePool.h"
#include "http/RequestReader.h"
#include "http/ServiceObserver.h"
#include "rtl/MemoryBudget.h"

namespace http {

// Serves every accepted connection on a thread of its own. Threads that have finished a connection wait
// for the next one instead of ending, since making a thread costs more than serving a small request; so
// there are as many threads as connections were ever open at once, and never fewer than are open now.
class ConnectionThreads {
 public:
  // Small stacks, so that many idle connections cost little memory.
  static constexpr std::size_t kStackSize = 256 * 1024;

  ConnectionThreads(ModulePool& pool, const ReadLimits& limits, rtl::MemoryBudget& budget,
                    ServiceObserver* observer = nullptr,
                    std::size_t connectionsPerAddress = ConnectionsPerAddress::kDefaultLimit)
      : pool_(pool),
        limits_(limits),
        budget_(budget),
        observer_(observer),
        perAddress_(connectionsPerAddress) {}
  ~ConnectionThreads() { Stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Takes the connection from the client address `peer` (ConnectionsPerAddress::KeyOf) over and closes it
  // when served. A connection over its address's limit is closed at once, unread; so is one for which no
  // thread can be made, and the rest go on. Throws std::bad_alloc without taking the connection.
  void Serve(int fd, std::string peer);

  // Connections being served now, and threads that exist (serving or waiting for the next connection).
  struct Counts {
    std::size_t open = 0;
    std::size_t threads = 0;
  };
  Counts Count();

  // Waits until no connection is being served or waiting for a thread, or until `deadline`; false then.
  bool WaitUntilIdle(std::chrono::steady_clock::time_point deadline);

  // Disconnects every open connection, closes those not yet taken, and waits until all threads have ended.
  // A request inside its handler runs to its end; its answer is lost.
  void Stop();

 private:
  struct Worker {
    ConnectionThreads* owner;
    pthread_t thread{};
    std::mutex mutex;  // guards `fd` against a stop that shuts it down while it is being closed
    int fd;
    std::string peer;
  };
  using Accepted = std::pair<int, std::string>;  // a connection and its client address

  // Gives the connection to an idle thread or a new one; false when stopping or no thread can be made.
  bool Hand(int fd, const std::string& peer);
  static void* Run(void* worker);
  void ServeAll(Worker& worker);
  // The next connection for an idle thread, or -1 when stopping.
  int WaitForConnection(Worker& worker);

  ModulePool& pool_;
  const ReadLimits limits_;
  rtl::MemoryBudget& budget_;
  ServiceObserver* const observer_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idled_;
  std::list<Worker> workers_;
  ConnectionsPerAddress perAddress_;
  std::vector<Accepted> waiting_;  // accepted, handed to an idle thread that has not taken them yet
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace http
