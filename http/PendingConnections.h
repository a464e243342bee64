#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "events/Events.h"
#include "http/ConnectionsPerClient.h"
#include "http/IpAddress.h"
#include "http/Perimeter.h"
#include "rtl/Mutex.h"
#include "rtl/UniqueFd.h"

namespace http {

// The listening sockets and the connections accepted from them that have sent nothing yet, and no thread:
// the threads that wait for a request wait here (WaitForRequest), together, on one set of events. A
// connection is accepted and judged (the perimeter, its client's count) as soon as it is queued, but when it
// is accepted its client has not had the time to send its request: it is kept pending, with no thread asleep
// on it, until its first bytes (or its end) wake one of the threads waiting, which takes it; one that sends
// nothing within the read time-out is closed.
//
// Under mutex_: pending_, the key of the next, the timer's state, and handingOver_, the connections taken
// from pending_ whose taker has not yet counted them as served or closed them. Only a thread in
// WaitForRequest takes one, so handingOver_ never exceeds the threads waiting; while it is handed over a
// connection still counts as open (Open), so that the count of open connections never dips as it changes
// hands.
class PendingConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // Who a connection is from, and when its request's head must be whole.
  struct Arrival {
    std::string client;  // the client's address as text
    // What the connection counts against in its client's count; empty while it counts against nothing.
    std::string countedAs;
    // From a trusted proxy, whose header naming the client is still to be read.
    bool proxied = false;
    Clock::time_point headDeadline;
  };

  PendingConnections(Clock::duration headTime, events::Sink* sink, const Perimeter& perimeter)
      : headTime_(headTime), sink_(sink), perimeter_(perimeter), perClient_(perimeter.connectionsPerClient) {}
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;

  // Starts watching each of the listening sockets, which must stay open until CloseAll has returned; they
  // are made non-blocking. Throws std::system_error when the events cannot be watched.
  void Start(const std::vector<rtl::UniqueFd>& listeners) EXCLUDES(mutex_);

  // Waits until a connection's request has begun to arrive, accepting the connections queued meanwhile and
  // keeping them pending, and closing those that sent nothing in time; the connection, handed over, or
  // empty when accepting stops. A connection from a client the perimeter does not allow, or over its
  // client's limit, is closed at once, unread, and the event sink hears of it.
  rtl::UniqueFd WaitForRequest(Arrival& arrival) EXCLUDES(mutex_);
  // A connection WaitForRequest gave is counted as served, or closed, by its taker: it is no longer counted
  // here. The connections handed over before.
  std::size_t HandedOver() EXCLUDES(mutex_);
  // Pending, or handed over.
  std::size_t Open() const EXCLUDES(mutex_);

  // For a connection from a trusted proxy: reads the header and admits the client it names, as accepting
  // admits others. False, the event sink told, when the connection is not to be served.
  bool AdmitProxied(int fd, Arrival& arrival);
  // Gives back what the connection counted against.
  void Release(const Arrival& arrival);
  void Refuse(std::string_view cause, const std::string& client);

  bool AcceptingStopped() const { return acceptingStopped_; }
  // Shuts the listening sockets down (new connections are refused) and wakes every thread waiting here, and
  // those that come to wait later, to return empty.
  void StopAccepting() EXCLUDES(mutex_);
  // Closes the pending connections, as the listening queue's are when the sockets close. For when no thread
  // waits here any more.
  void CloseAll() EXCLUDES(mutex_);

 private:
  struct Listener {
    explicit Listener(int socket) : fd(socket) {}
    const int fd;
    // Kept in reserve for when the process has no descriptor left (see TurnAwayOne). One thread at a time
    // gives it up.
    rtl::Mutex spareMutex;
    rtl::UniqueFd spare GUARDED_BY(spareMutex);
  };
  struct Pending {
    rtl::UniqueFd connection;
    Arrival arrival;
  };

  // Accepts what `listener` has queued and keeps it pending.
  void AcceptQueued(Listener& listener) EXCLUDES(mutex_);
  // False when no connection was queued to turn away.
  bool TurnAwayOne(Listener& listener) EXCLUDES(listener.spareMutex);
  // Counts a connection against its client's limit; false, the event sink told, when it is over it.
  bool Admit(const IpAddress& client, Arrival& arrival);
  // Takes `arrival` unless it throws (the connection closed, its count given back).
  void AddPending(rtl::UniqueFd connection, Arrival& arrival) EXCLUDES(mutex_);
  // The connection kept as `key`, handed over, unless it is gone already (closed for its time-out or a stop).
  rtl::UniqueFd TakePending(std::uint64_t key, Arrival& arrival) EXCLUDES(mutex_);
  // Those whose deadline is not after `upTo`.
  void ClosePending(Clock::time_point upTo) EXCLUDES(mutex_);
  void ArmTimer(Clock::time_point at) REQUIRES(mutex_);

  const Clock::duration headTime_;
  events::Sink* const sink_;
  const Perimeter perimeter_;
  ConnectionsPerClient perClient_;
  // What the waiting threads wait on: the listeners (edge-triggered: the thread woken accepts all that is
  // queued), the pending connections (one-shot), the timer that closes those pending too long, and the
  // signal to stop waiting. Made by Start and the same from then on, as the listeners: read without the
  // mutex.
  rtl::UniqueFd events_;
  rtl::UniqueFd timer_;
  rtl::UniqueFd stopSignal_;
  std::list<Listener> listeners_;
  // Taken before a listener's spare mutex and the per-client counts' mutex.
  mutable rtl::Mutex mutex_;
  // By key, which grows with time: the first is due first.
  std::map<std::uint64_t, Pending> pending_ GUARDED_BY(mutex_);
  std::uint64_t nextKey_ GUARDED_BY(mutex_) = 0;
  bool timerArmed_ GUARDED_BY(mutex_) = false;
  std::size_t handingOver_ GUARDED_BY(mutex_) = 0;
  // Read without the mutex where a thread only needs to learn of it soon.
  std::atomic<bool> acceptingStopped_ = false;
};

}  // namespace http
