#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "http/ConnectionsPerClient.h"
#include "http/ModulePool.h"
#include "http/Perimeter.h"
#include "http/RequestReader.h"
#include "http/ServiceObserver.h"
#include "rtl/MemoryBudget.h"
#include "rtl/Mutex.h"
#include "rtl/UniqueFd.h"

namespace http {

// Accepts connections on the listening sockets and serves each on a thread of its own once its request has
// begun to arrive. The waiting threads wait together on the listeners and on the accepted connections that
// have sent nothing yet, so that a connection is served by the thread that finds it ready, with no hand-over
// and no thread asleep on a connection that has nothing to read: an accepted connection is left with the
// others until its bytes come (when it is accepted, its client has not had the time to send them), and
// whichever thread is free then serves it. Before a thread serves, it makes sure that another
// waits in its place, so that a slow client never holds up the next. Threads that have served a connection
// go back to waiting, or wait idle for their turn when enough already do: making a thread costs more than
// serving a small request; but one that has waited idle for `idleTime` ends, so that a crowd's threads are
// given back once it has gone. So there are about as many threads as requests were being served at once
// lately, and never more than the perimeter's `connectionThreads`: at that many, a thread serves without one
// waiting in its place, and new connections wait unread in the listening queue until a thread is free again.
//
// How the counts fit together, under mutex_: every thread in workers_ is counted in at most one of
// waiting_ (in WaitForRequest, or on its way there: counted by whoever sent it), serving_ (from when it took
// a connection, or was made for one, until NextTurn; finishing_ counts those of them past serving) and
// idle_ - openings_ (waiting in NextTurn for an opening that no one has given it yet); in none only while it
// passes from TakeConnection to NextTurn without the mutex. So
//   openings_ <= idle_,  finishing_ <= serving_,  waiting_ + serving_ + (idle_ - openings_) <=
//   workers_.size(), workers_.size() <= maxThreads_,
// and ended_ holds at most the one thread that ended last, not yet joined (CheckCounts asserts these until a
// stop). A thread leaves workers_ only from idle, on its own, and never once stopping_ is set, so Stop may
// walk the list without the mutex.
class ConnectionThreads {
 public:
  using Clock = std::chrono::steady_clock;
  // Small stacks, so that many idle connections cost little memory.
  static constexpr std::size_t kStackSize = 256 * 1024;
  // Threads waiting for work at most, the others that are free wait idle: one for each processor, two at
  // least. With more, each connection's events tend to find the waiting threads all asleep and wake one;
  // with fewer, nearly every connection served has to wake an idle thread to wait in its place.
  static std::size_t WaitingThreads();
  // How long a thread beyond the waiting ones stays idle before it ends.
  static constexpr std::chrono::seconds kIdleTime{10};

  ConnectionThreads(ModulePool& pool, const ReadLimits& limits, rtl::MemoryBudget& budget,
                    ServiceObserver* observer = nullptr, const Perimeter& perimeter = {},
                    Clock::duration idleTime = kIdleTime)
      : pool_(pool),
        limits_(limits),
        budget_(budget),
        observer_(observer),
        perimeter_(perimeter),
        perClient_(perimeter.connectionsPerClient),
        waitingThreads_(WaitingThreads()),
        maxThreads_(std::max<std::size_t>(1, perimeter.connectionThreads)),
        idleTime_(idleTime) {}
  ~ConnectionThreads() { Stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts accepting on each of the listening sockets, which must stay open until StopAccepting has
  // returned; they are made non-blocking. A connection from a client the perimeter does not allow, or over
  // its client's limit, is closed at once, unread; so is one while no other thread can be made, below the
  // cap, to wait in place of the one that would serve it, and the rest go on: the observer hears of each.
  // Over the cap, connections wait unread in the listening queue instead. A trusted proxy's
  // connection is judged by the client its PROXY header names, once that has been read. A connection that
  // sends nothing within the read time-out is closed. Throws
  // std::system_error when no thread can be made now; what was started is then stopped by Stop or the
  // destructor.
  void Start(const std::vector<rtl::UniqueFd>& listeners) EXCLUDES(mutex_);

  // Connections open now (being served, or waiting for their first bytes), and threads that exist.
  struct Counts {
    std::size_t open = 0;
    std::size_t threads = 0;
  };
  Counts Count() EXCLUDES(mutex_);

  // Takes no more connections: shuts the listening sockets down (new connections are refused), closes the
  // connections that have sent nothing yet (as the listening queue's are when the sockets close), and waits
  // until no thread uses the listening sockets any more, so that they may be closed. Those being served go
  // on.
  void StopAccepting() EXCLUDES(mutex_);

  // Waits until no connection is being served, or until `deadline`; false then. For after StopAccepting.
  bool WaitUntilIdle(Clock::time_point deadline) EXCLUDES(mutex_);
  // Cuts the connections being served (shut down both ways), so that a request waiting for its client, or
  // writing to it, ends at once; their threads go on. For after StopAccepting.
  void CutServed() EXCLUDES(mutex_);

  // Stops accepting, disconnects every open connection and waits until all threads have ended.
  // A request inside its handler runs to its end; its answer is lost.
  void Stop() EXCLUDES(mutex_);

 private:
  struct Listener {
    explicit Listener(int socket) : fd(socket) {}
    const int fd;
    // Kept in reserve for when the process has no descriptor left (see TurnAwayOne). One thread at a time
    // gives it up.
    rtl::Mutex spareMutex;
    rtl::UniqueFd spare GUARDED_BY(spareMutex);
  };
  // Who a connection is from, and when its request's head must be whole.
  struct Arrival {
    std::string client;  // the client's address as text
    // What the connection counts against in perClient_; empty while it counts against nothing.
    std::string countedAs;
    // From a trusted proxy, whose header naming the client is still to be read.
    bool proxied = false;
    Clock::time_point headDeadline;
  };
  // An accepted connection whose request has not begun to arrive; no thread waits on it alone.
  struct Quiet {
    rtl::UniqueFd connection;
    Arrival arrival;
  };
  struct Worker {
    ConnectionThreads* owner = nullptr;
    std::list<Worker>::iterator self;  // in workers_, or in ended_ once it has ended
    pthread_t thread{};
    // Guards `connection` against a stop that shuts it down while it is closed. Only the worker's own thread
    // (or, before that thread exists, MakeThread) changes `connection`, under this mutex; the others read it
    // under it, the own thread without it. So it is not marked as guarded: its own thread's reads are safe.
    rtl::Mutex mutex;
    rtl::UniqueFd connection;       // the one being served
    std::atomic<bool> cut = false;  // a stop has cut `connection`
    Arrival first;                  // of the connection it was made for
  };

  static void* Run(void* worker);
  void Work(Worker& worker);
  // For a connection from a trusted proxy: reads the header and admits the client it names, as AcceptQueued
  // admits others. False, the observer told, when the connection is not to be served.
  bool AdmitProxied(int fd, Arrival& arrival) EXCLUDES(mutex_);
  // Counts a connection against its client's limit; false, the observer told, when it is over it.
  bool Admit(const IpAddress& client, Arrival& arrival);
  void Release(const Arrival& arrival);
  void Refuse(std::string_view cause, const std::string& client);
  // Waits for a connection with a request to serve and gets it ready to be served by `worker`: false when
  // there is none to serve (stopping, or it was refused, or handed to a new thread).
  bool TakeConnection(Worker& worker, Arrival& arrival) EXCLUDES(mutex_);
  // Waits until a connection's request has begun to arrive, accepting and setting aside the connections
  // that have sent nothing yet, and closing those that sent nothing in time; empty when accepting stops.
  rtl::UniqueFd WaitForRequest(Arrival& arrival) EXCLUDES(mutex_);
  // Accepts what `listener` has queued and sets it aside until its request begins to arrive: when a
  // connection is accepted, its client has not had the time to send its request yet.
  void AcceptQueued(Listener& listener) EXCLUDES(mutex_);
  // False when no connection was queued to turn away.
  bool TurnAwayOne(Listener& listener) EXCLUDES(listener.spareMutex);
  // Takes `arrival` unless it throws (the connection closed, its count given back).
  void SetAside(rtl::UniqueFd connection, Arrival& arrival) EXCLUDES(mutex_);
  // The connection set aside as `key`, unless it is gone already (closed for its time-out or a stop). It is
  // counted in handingOver_ until its taker counts it again.
  rtl::UniqueFd TakeQuiet(std::uint64_t key, Arrival& arrival) EXCLUDES(mutex_);
  void CloseOverdue() EXCLUDES(mutex_);
  // Those set aside whose deadline is not after `upTo`.
  void CloseQuiet(Clock::time_point upTo) EXCLUDES(mutex_);
  void ArmTimer(Clock::time_point at) REQUIRES(mutex_);
  // Where a thread goes after a connection, or after failing to take one: back to waiting while few threads
  // wait, or idle until a waiting thread is wanted; false when stopping, or when it has been idle for
  // idleTime_ (it has then left workers_ for ended_, and is to end).
  bool NextTurn(Worker& worker, bool served) EXCLUDES(mutex_);
  // Before a thread serves: sends an idle or a new thread to wait in its place, or none at the thread cap
  // (until a thread is back, new connections wait in the listening queue). False when no thread can be made
  // below the cap.
  bool Replace() REQUIRES(mutex_);
  // Whether as many threads exist as may; joins the one that ended last first.
  bool AtCap() REQUIRES(mutex_);
  // Joins the threads that have ended. Under mutex_: they need it no more.
  void JoinEnded() REQUIRES(mutex_);
  // A new thread that starts by serving `connection`, if any, or else by waiting; false, the
  // connection closed, when none can be made.
  bool MakeThread(rtl::UniqueFd connection, const Arrival& arrival) REQUIRES(mutex_);
  bool MakeThread() REQUIRES(mutex_) { return MakeThread({}, Arrival()); }
  // The threads, for Stop once stopping_ is set: from then on no thread is made and none leaves the list on
  // its own, so the list may be walked without the mutex (while its threads, which need the mutex, end).
  std::list<Worker>& WorkersWhenStopping() NO_THREAD_SAFETY_ANALYSIS { return workers_; }
  // For the invariants above; cheap enough to be checked at each turn in a debugging build.
  void CheckCounts() const REQUIRES(mutex_);

  ModulePool& pool_;
  const ReadLimits limits_;
  rtl::MemoryBudget& budget_;
  ServiceObserver* const observer_;
  const Perimeter perimeter_;
  ConnectionsPerClient perClient_;
  const std::size_t waitingThreads_;
  const std::size_t maxThreads_;
  const Clock::duration idleTime_;
  // What the waiting threads wait on: the listeners (edge-triggered: the thread woken accepts all that is
  // queued), the connections set aside (one-shot), the timer that closes those set aside too long, and the
  // signal to stop waiting.
  rtl::UniqueFd events_;
  rtl::UniqueFd timer_;
  rtl::UniqueFd stopSignal_;
  // Taken before a worker's and a listener's own mutex and before perClient_'s; of the locks outside, only
  // the HTTP server's counts mutex may be held when it is taken (Count).
  mutable rtl::Mutex mutex_;
  rtl::ConditionVariable ready_;        // an idle thread is wanted to wait, or stopping
  rtl::ConditionVariable idled_;        // no connection is being served
  rtl::ConditionVariable waitersGone_;  // a thread has stopped waiting after accepting stopped
  // Made by Start and the same from then on: read without the mutex.
  std::list<Listener> listeners_;
  std::list<Worker> workers_ GUARDED_BY(mutex_);
  std::list<Worker> ended_ GUARDED_BY(mutex_);  // threads that have left workers_ on their own, until joined
  // By key, which grows with time: the first is due first.
  std::map<std::uint64_t, Quiet> quiet_ GUARDED_BY(mutex_);
  std::uint64_t nextQuietKey_ GUARDED_BY(mutex_);
  bool timerArmed_ GUARDED_BY(mutex_) = false;
  std::size_t openings_ GUARDED_BY(mutex_) = 0;  // idle threads asked to go waiting
  std::size_t idle_ GUARDED_BY(mutex_) = 0;      // threads waiting for an opening
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;   // threads waiting for work, or on their way there
  std::size_t serving_ GUARDED_BY(mutex_) = 0;
  // Taken from quiet_ and not yet counted as served or closed: still open, though the mutex is let go
  // between the two.
  std::size_t handingOver_ GUARDED_BY(mutex_) = 0;
  // Threads that have served a connection and are on their way to NextTurn: counted without the mutex, as
  // they leave their connection, and taken back under it.
  std::atomic<std::size_t> finishing_ = 0;
  // Set under the mutex; read without it where a thread only needs to learn of it soon.
  std::atomic<bool> acceptingStopped_ = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace http
