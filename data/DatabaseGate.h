#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg/Connection.h"
#include "pg/QueryRun.h"
#include "rtl/Mutex.h"

namespace data {

// Lets one request at a time use a database connection, and serves the requests that queue meanwhile
// together: each waits in line with its query run, and the request that comes to the connection sends its
// own run and all those waiting at once (the connection's Send), so that one round trip to the server answers
// them all, and reads the answers until its own has come; then it hands the reading on to a request whose
// answer is still to come, or the connection to the next in line.
//
// Every request is answered by its run's deadline (the query time-out from its arrival), whether it waits in
// line, waits for its answer, or reads the answers: at its deadline it leaves, as busy when its run was never
// sent and with the time-out otherwise. A statement that no request waits for any more is given up (the
// connection is closed, which cancels it); one that others still wait for goes on for them.
//
// A stalled database holds no more than a few requests: when kMaxWaiting requests already wait, a further one
// waits only while the line still moves. It fails at once, as busy, when the runs at the connection have been
// there for kStalledAfter already, and otherwise when its turn has not come within kStalledAfter. A database
// that answers serves its queries in milliseconds, so a longer line of a busy moment passes in time. A run
// the server skipped (the connection was lost before it came) goes back to the front of the line.
class DatabaseGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxWaiting = 8;
  static constexpr std::chrono::milliseconds kStalledAfter = std::chrono::seconds(1);

  explicit DatabaseGate(pg::Connection& connection) : connection_(connection) {}
  DatabaseGate(const DatabaseGate&) = delete;
  DatabaseGate& operator=(const DatabaseGate&) = delete;

  // Runs `run` on the connection by its deadline; afterwards `run` holds its rows or its failure. Throws
  // pg::EDatabaseError with a message that names `database` as busy when the request may not wait or its
  // turn did not come in time, and with the time-out when its answer did not come in time. The gate keeps
  // the run for as long as the connection may still answer it.
  void Run(const std::shared_ptr<pg::QueryRun>& run, const std::string& database) EXCLUDES(mutex_);

  // What the connection is doing at the moment of asking: since when statements (or a connection attempt)
  // have been at the server without an answer, if any are, and how many requests wait in line.
  struct Activity {
    std::optional<std::chrono::steady_clock::time_point> atServerSince;
    std::size_t waiting = 0;
  };
  Activity Now() EXCLUDES(mutex_);

  // Takes the connection without limit, for start-up, which nothing else waits on. This is a hold on the
  // connection, not a mutex: the gate's own mutex is taken and let go within each call.
  void lock() EXCLUDES(mutex_);
  bool try_lock() EXCLUDES(mutex_);
  void unlock() EXCLUDES(mutex_);

 private:
  struct Place;
  using Places = std::vector<std::shared_ptr<Place>>;

  // Waits in line until the run was answered (false) or the connection, or the reading of its answers, is
  // handed over (true).
  bool WaitInLine(const std::shared_ptr<Place>& place, rtl::MutexLock& lock, const std::string& database)
      REQUIRES(mutex_);
  // The places sent whose runs are finished now are answered (and go to `woken`); when the connection awaits
  // nothing any more, those left unfinished go back to the front of the line.
  void Settle(Places& woken) REQUIRES(mutex_);
  // Gives the reading of the answers to a request whose answer is still to come, else (closing the connection
  // when what it awaits is no one's any more, which cancels that) the connection to the first in line whose
  // patience lasts; the caller wakes it (`woken`). Frees the connection when there is none.
  void HandOver(Places& woken) REQUIRES(mutex_);

  // The connection is used by the request that holds it (held_) without the mutex; its state (Awaiting) is
  // asked, and it is closed, under the mutex, by whoever holds it or hands it over.
  pg::Connection& connection_;
  // Guards the members below and the state of every place (Place::state, wasSent, giveUpAt). Nothing else is
  // locked while it is held; the connection's sending and reading happen with it let go.
  rtl::Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  // Places are shared with the request that wakes them, so that it may wake them after releasing the mutex: a
  // woken request then finds the mutex free instead of blocking on it at once.
  std::deque<std::shared_ptr<Place>> line_ GUARDED_BY(mutex_);
  // The places whose runs the connection awaits: kept here, so that a run outlives a request that stopped
  // waiting for it.
  Places sent_ GUARDED_BY(mutex_);
  Clock::time_point sentAt_ GUARDED_BY(mutex_);  // when the runs now at the connection went there
  // Since when runs (or start-up's connection) have been at the server without an answer; none while nothing
  // is awaited.
  std::optional<Clock::time_point> atServerSince_ GUARDED_BY(mutex_);
  rtl::ConditionVariable freed_;  // for start-up, which waits for the connection to be free
};

}  // namespace data
