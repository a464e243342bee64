#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "http/ConnectionsPerAddress.h"
#include "http/ModulePool.h"
#include "http/RequestReader.h"
#include "http/ServiceObserver.h"
#include "rtl/MemoryBudget.h"
#include "rtl/UniqueFd.h"

namespace http {

// Accepts connections on the listening sockets and serves each on a thread of its own. The thread that
// accepts a connection serves it, so that no connection waits for another thread to wake up and take it
// over; before it serves, it makes sure that another thread waits on the listener in its place, so that a
// slow client never holds up the next. Threads that have served a connection go back to accepting, or wait
// idle for their turn when enough already do: making a thread costs more than serving a small request. So
// there are about as many threads as connections were ever open at once, and never fewer than are open now.
class ConnectionThreads {
 public:
  // Small stacks, so that many idle connections cost little memory.
  static constexpr std::size_t kStackSize = 256 * 1024;
  // Threads waiting in accept on one listener at most; the others that are free wait idle, holding no
  // descriptor (a thread waiting in accept holds one in reserve for the connection).
  static constexpr std::size_t kAcceptingPerListener = 1;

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

  // Starts accepting on each of the listening sockets, which must stay open until StopAccepting has
  // returned. A connection over its address's limit is closed at once, unread; so is one while no other
  // thread can be made to wait on its listener, and the rest go on. Throws std::system_error when no thread
  // can be made now; what was started is then stopped by Stop or the destructor.
  void Start(const std::vector<rtl::UniqueFd>& listeners);

  // Connections being served now, and threads that exist (serving, accepting or idle).
  struct Counts {
    std::size_t open = 0;
    std::size_t threads = 0;
  };
  Counts Count();

  // Takes no more connections: shuts the listening sockets down (new connections are refused) and waits
  // until no thread uses them any more, so that they may be closed. Those being served go on.
  void StopAccepting();

  // Waits until no connection is being served, or until `deadline`; false then. For after StopAccepting.
  bool WaitUntilIdle(std::chrono::steady_clock::time_point deadline);

  // Stops accepting, disconnects every open connection and waits until all threads have ended.
  // A request inside its handler runs to its end; its answer is lost.
  void Stop();

 private:
  struct Listener {
    explicit Listener(int socket) : fd(socket) {}
    const int fd;
    std::size_t accepting = 0;  // threads waiting in accept on it, or on their way there
    // Kept in reserve for when the process has no descriptor left (see TurnAwayOne). One thread at a time
    // gives it up.
    std::mutex spareMutex;
    rtl::UniqueFd spare;
  };
  struct Worker {
    ConnectionThreads* owner = nullptr;
    pthread_t thread{};
    Listener* listener = nullptr;  // where it accepts first
    std::mutex mutex;              // guards `connection` against a stop that shuts it down while it is closed
    rtl::UniqueFd connection;      // the one being served
    std::string firstPeer;         // the address of the connection it was made for
  };

  static void* Run(void* worker);
  void Work(Worker& worker);
  // Accepts a connection on `listener` and gets it ready to be served by `worker`: false when there is
  // none to serve (stopping, or it was refused).
  bool TakeConnection(Worker& worker, Listener& listener, std::string& peer);
  rtl::UniqueFd AcceptOne(Listener& listener, sockaddr_storage& peer);
  void TurnAwayOne(Listener& listener);
  // Where a thread goes after a connection, or after failing to take one: back to `listener` while it
  // has few threads waiting there, or idle until another listener needs it; nullptr when stopping.
  Listener* NextListener(Listener& listener, bool served);
  // Sends an idle or a new thread to wait on `listener`. False when no thread can be made. Under mutex_.
  bool Replace(Listener& listener);
  // A new thread that starts by serving `connection` from `peer`, if any, or else by waiting on `listener`;
  // false, the connection closed, when none can be made. Under mutex_.
  bool MakeThread(Listener& listener, rtl::UniqueFd connection = {}, const std::string& peer = {});

  ModulePool& pool_;
  const ReadLimits limits_;
  rtl::MemoryBudget& budget_;
  ServiceObserver* const observer_;
  ConnectionsPerAddress perAddress_;
  std::mutex mutex_;
  std::condition_variable ready_;          // an idle thread is wanted at a listener, or stopping
  std::condition_variable idled_;          // no connection is being served
  std::condition_variable acceptorsGone_;  // a thread has left accept after accepting stopped
  std::list<Listener> listeners_;
  std::list<Worker> workers_;
  std::vector<Listener*> openings_;  // listeners that want an idle thread
  std::size_t idle_ = 0;             // threads waiting for an opening
  std::size_t serving_ = 0;
  std::atomic<bool> acceptingStopped_ = false;
  bool stopping_ = false;
};

}  // namespace http
