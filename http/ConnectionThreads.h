#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "events/Events.h"
#include "http/ModulePool.h"
#include "http/PendingConnections.h"
#include "http/Perimeter.h"
#include "http/RequestReader.h"
#include "http/ThreadTurns.h"
#include "rtl/MemoryBudget.h"
#include "rtl/Mutex.h"
#include "rtl/UniqueFd.h"

namespace http {

// Accepts connections on the listening sockets and serves each on a thread of its own once its request has
// begun to arrive: the threads that wait, wait together on the listeners and on the pending connections
// (PendingConnections), and the thread that finds a connection's bytes ready serves it itself, having had
// another lead in its place (ThreadTurns). No thread is asleep on a connection that has nothing to read, and
// none is handed a connection another found. At most the perimeter's `connectionThreads` exist: at that
// many, new connections wait unread in the listening queue until a thread is free again.
//
// The two halves share no lock: the turns' mutex is taken before the pending connections' (and neither
// is held while a connection is served). A connection found by a leader stays counted among the pending
// connections, as handed over, until, under the turns' mutex, it is counted as served (or closed); Count
// reads both under the turns' mutex, so it sees the connection in one count or the other, never in none.
// Only a leader hands a connection over, so no more are handed over than lead (checked at each hand-over).
class ConnectionThreads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kStackSize = ThreadTurns::kStackSize;
  // Threads leading at most, the others that are free follow: one for each processor, two at least. With
  // more, each connection's events tend to find the leaders all asleep and wake one; with fewer, nearly every
  // connection served has to wake a follower to lead in its place.
  static std::size_t WaitingThreads();
  // How long a thread beyond the leaders follows unpromoted before it ends.
  static constexpr std::chrono::seconds kIdleTime{10};

  ConnectionThreads(ModulePool& pool, const ReadLimits& limits, rtl::MemoryBudget& budget,
                    events::Sink* sink = nullptr, const Perimeter& perimeter = {},
                    Clock::duration idleTime = kIdleTime);
  ~ConnectionThreads() { Stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts accepting on each of the listening sockets, which must stay open until StopAccepting has
  // returned; they are made non-blocking. A connection from a client the perimeter does not allow, or over
  // its client's limit, is closed at once, unread; so is one while no other thread can be made, below the
  // cap, to lead in place of the one that would serve it, and the rest go on: the event sink hears of each.
  // Over the cap, connections wait unread in the listening queue instead. A trusted proxy's
  // connection is judged by the client its PROXY header names, once that has been read. A connection that
  // sends nothing within the read time-out is closed. Throws
  // std::system_error when no thread can be made now; what was started is then stopped by Stop or the
  // destructor.
  void Start(const std::vector<rtl::UniqueFd>& listeners);

  // Connections open now (being served, or pending), and threads that exist.
  struct Counts {
    std::size_t open = 0;
    std::size_t threads = 0;
  };
  Counts Count();

  // Takes no more connections: shuts the listening sockets down (new connections are refused), closes the
  // pending connections (as the listening queue's are when the sockets close), and waits until no thread
  // uses the listening sockets any more, so that they may be closed. Those being served go on.
  void StopAccepting();

  // Waits until no connection is being served, or until `deadline`; false then. For after StopAccepting.
  bool WaitUntilIdle(Clock::time_point deadline);
  // Cuts the connections being served (shut down both ways), so that a request waiting for its client, or
  // writing to it, ends at once; their threads go on. For after StopAccepting.
  void CutServed();

  // Stops accepting, disconnects every open connection and waits until all threads have ended.
  // A request inside its handler runs to its end; its answer is lost.
  void Stop();

 private:
  using Arrival = PendingConnections::Arrival;
  struct Worker final : ThreadTurns::Thread {
    Worker(ConnectionThreads& threads, rtl::UniqueFd served, const Arrival& arrival)
        : owner(threads), connection(std::move(served)), first(arrival) {}
    void Run() override { owner.Work(*this); }
    // Shuts the connection being served down, if any; `cut` tells the request it was cut.
    void Disconnect(bool tellCut);

    ConnectionThreads& owner;
    // Guards `connection` against a stop that shuts it down while it is closed. Only the worker's own thread
    // (or, before that thread exists, its maker) changes `connection`, under this mutex; the others read it
    // under it, the own thread without it. So it is not marked as guarded: its own thread's reads are safe.
    rtl::Mutex mutex;
    rtl::UniqueFd connection;       // the one being served
    std::atomic<bool> cut = false;  // a stop has cut `connection`
    Arrival first;                  // of the connection it was made for
  };

  void Work(Worker& worker);
  // Leads until a connection's request has begun to arrive and gets it ready to be served by `worker`: false
  // when there is none to serve (stopping, or it was refused, or handed to a new thread).
  bool TakeConnection(Worker& worker, Arrival& arrival);

  ModulePool& pool_;
  const ReadLimits limits_;
  rtl::MemoryBudget& budget_;
  events::Sink* const sink_;
  const Perimeter perimeter_;
  // Declared before the turns, whose threads wait on them: the threads end first.
  PendingConnections pending_;
  ThreadTurns turns_;
};

}  // namespace http
