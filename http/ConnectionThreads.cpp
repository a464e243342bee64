/*
 * Hands accepted connections to threads that take turns waiting: a thread gets a connection with a
 * request from pending_ and either serves it itself or hands it to a newly started Worker, and
 * each thread goes back to its turns after every connection. A thread keeps one Connection for its
 * whole life. Each Worker's mutex guards its socket and cut flag, so a stop on another thread
 * shuts a socket only while a thread still holds it. Start opens the listeners before any thread
 * waits; Stop ends accepting, then shuts every served socket.
 */
#include "http/ConnectionThreads.h"

#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "http/Connection.h"
#include "http/RefusalCauses.h"
#include "rtl/Invariant.h"

namespace http {

std::size_t ConnectionThreads::WaitingThreads() {
  // hardware_concurrency gives 0 when it cannot tell, so at least two threads wait for
  // connections.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Threads the turns start themselves have no connection and no arrival, so Work sends them to
// TakeConnection first.
ConnectionThreads::ConnectionThreads(ModulePool& pool, const ReadLimits& limits, rtl::MemoryBudget& budget,
                                     events::Sink* sink, const Perimeter& perimeter, Clock::duration idleTime)
    : pool_(pool),
      limits_(limits),
      budget_(budget),
      sink_(sink),
      perimeter_(perimeter),
      pending_(limits.timeout, sink, perimeter),
      turns_(WaitingThreads(), perimeter.connectionThreads, idleTime,
             [this] { return std::make_unique<Worker>(*this, rtl::UniqueFd(), Arrival()); }) {}

// The listeners go to pending_ before any thread starts waiting on it.
void ConnectionThreads::Start(const std::vector<rtl::UniqueFd>& listeners) {
  pending_.Start(listeners);
  turns_.Start();
}

void ConnectionThreads::Work(Worker& worker) {
  // Reused for every connection this thread serves, so its reader and head text are kept between
  // them.
  Connection connection(pool_, limits_, budget_, perimeter_, sink_);
  // A thread made for a connection serves it first.
  bool taken = bool(worker.connection);
  Arrival arrival = std::move(worker.first);
  for (;;) {
    if (!taken) taken = TakeConnection(worker, arrival);
    if (taken) {
      // A proxied arrival is served only once pending_ admits it.
      if (!arrival.proxied || pending_.AdmitProxied(worker.connection.Get(), arrival))
        connection.Serve(worker.connection.Get(), arrival.headDeadline, arrival.client, &worker.cut);
      turns_.Rejoining();
      {
        // Reset under the worker's mutex, so Disconnect from a stopping thread never shuts a
        // descriptor that has been closed and perhaps reused; cut is cleared so the next
        // connection is not told as cut.
        rtl::MutexLock lock(worker.mutex);
        worker.connection.Reset();
        worker.cut = false;
      }
      pending_.Release(arrival);
    }
    // A false Rejoin ends this thread.
    if (!turns_.Rejoin(worker, taken)) return;
    taken = false;
  }
}

bool ConnectionThreads::TakeConnection(Worker& worker, Arrival& arrival) {
  rtl::UniqueFd connection;
  try {
    connection = pending_.WaitForRequest(arrival);
  } catch (const std::exception&) {
    // Failures to take or keep one connection are handled where they happen; should anything else throw,
    // this thread goes back to its turns rather than end the process.
  }
  rtl::MutexLock lock(turns_.Mutex());
  const std::size_t leaders = turns_.LeaderLeft();
  // Nothing arrived, or the wait threw: the thread goes back to its turns.
  if (!connection) return false;
  // From here it is counted as served, or closed before the mutex is let go.
  RTL_INVARIANT(pending_.HandedOver() <= leaders);
  if (pending_.AcceptingStopped()) {
    lock.Unlock();
    pending_.Release(arrival);
    return false;
  }
  switch (turns_.ChooseServer()) {
    case ThreadTurns::Server::kThisThread: {
      rtl::MutexLock recorded(worker.mutex);
      worker.connection = std::move(connection);
      return true;
    }
    case ThreadTurns::Server::kNewThread:
      try {
        // On success the new thread owns the descriptor; a failed start or running out of memory
        // ends in the refusal below.
        if (turns_.StartServing(std::make_unique<Worker>(*this, std::move(connection), arrival)))
          return false;
      } catch (const std::bad_alloc&) {
      }
      break;
    case ThreadTurns::Server::kNone:
      break;
  }
  lock.Unlock();
  pending_.Release(arrival);
  pending_.Refuse(refusal::kNoThread, arrival.client);
  return false;  // closes the connection
}

void ConnectionThreads::Worker::Disconnect(bool tellCut) {
  rtl::MutexLock lock(mutex);
  if (!connection) return;
  // Shutting both directions wakes a Serve blocked on the socket; the descriptor stays open until
  // Work resets it.
  if (tellCut) cut = true;
  ::shutdown(connection.Get(), SHUT_RDWR);
}

ConnectionThreads::Counts ConnectionThreads::Count() {
  rtl::MutexLock lock(turns_.Mutex());
  return {turns_.Serving() + pending_.Open(), turns_.Threads()};
}

void ConnectionThreads::StopAccepting() {
  turns_.StopLeading([this] { pending_.StopAccepting(); });
  pending_.CloseAll();
}

bool ConnectionThreads::WaitUntilIdle(Clock::time_point deadline) {
  return turns_.WaitUntilNoneServes(deadline);
}

void ConnectionThreads::CutServed() {
  turns_.ForEach([](ThreadTurns::Thread& thread) { static_cast<Worker&>(thread).Disconnect(true); });
}

void ConnectionThreads::Stop() {
  StopAccepting();
  // Disconnect(false) leaves cut unset, so requests these connections leave unread are not
  // published as cut.
  turns_.Stop([](ThreadTurns::Thread& thread) { static_cast<Worker&>(thread).Disconnect(false); });
}

}  // namespace http
