#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pg/Connection.h"
#include "pg/QueryRun.h"

namespace data {

// Lets one request at a time use a database connection, and serves the requests that queue meanwhile
// together: each waits in line with its query run, and the request that comes to the connection sends its
// own run and all those waiting at once (the connection's RunTogether), so that one round trip to the server
// answers them all, hands each its rows or its failure, and passes the connection to the next in line.
//
// A stalled database holds no more than a few requests: when kMaxWaiting requests already wait, a further one
// waits only while the line still moves. It fails at once, as busy, when the runs at the connection have been
// there for kStalledAfter already, and otherwise when its turn has not come within kStalledAfter. A database
// that answers serves its queries in milliseconds, so a longer line of a busy moment passes in time. Every
// request also stops waiting, and fails as busy, when its turn has not come within the patience it brings.
// Once its run is at the server, a request waits for the answer as long as the connection does (the query
// time-out). A run the server skipped (the connection was lost before it came) goes back to the front of the
// line.
class DatabaseGate {
 public:
  static constexpr int kMaxWaiting = 8;
  static constexpr std::chrono::milliseconds kStalledAfter = std::chrono::seconds(1);

  explicit DatabaseGate(pg::Connection& connection) : FConnection(connection) {}
  DatabaseGate(const DatabaseGate&) = delete;
  DatabaseGate& operator=(const DatabaseGate&) = delete;

  // Runs `run` on the connection, waiting for its turn at most `patience`; afterwards `run` holds its rows or
  // its failure. Throws pg::EDatabaseError with a message that names `database` as busy when the request may
  // not wait or its wait ran out.
  void Run(pg::QueryRun& run, const std::string& database, std::chrono::milliseconds patience);

  // Takes the connection without limit, for start-up, which nothing else waits on.
  void lock();
  bool try_lock();
  void unlock();

 private:
  using Clock = std::chrono::steady_clock;
  struct Place;

  // Waits in line until the run was answered (false) or the connection is handed over (true).
  bool WaitInLine(const std::shared_ptr<Place>& place, std::unique_lock<std::mutex>& lock,
                  const std::string& database, std::chrono::milliseconds patience);
  // At the connection: runs the own run with all those waiting, until the own run is answered; then hands the
  // connection over and releases the lock.
  void Serve(Place& own, std::unique_lock<std::mutex>& lock);
  // Gives the connection to the first in line whose patience lasts, whom the caller wakes, or frees it.
  std::shared_ptr<Place> HandOver();

  pg::Connection& FConnection;
  std::mutex FMutex;  // guards the members below and the state of every place in line
  bool FHeld = false;
  // Places are shared with the request that wakes them, so that it may wake them after releasing the mutex: a
  // woken request then finds the mutex free instead of blocking on it at once.
  std::deque<std::shared_ptr<Place>> FLine;
  Clock::time_point FSentAt;       // when the runs now at the connection went there
  std::condition_variable FFreed;  // for start-up, which waits for the connection to be free
};

}  // namespace data
