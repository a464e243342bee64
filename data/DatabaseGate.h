#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace data {

// Lets one request at a time use a database connection and its queries, and keeps a stalled database from
// holding more than a few requests: when kMaxWaiting requests already wait, a further one waits only while
// the line still moves. It fails at once, as busy, when the request at the connection has been there for
// kStalledAfter already, and otherwise when its own turn has not come within kStalledAfter. A database that
// answers serves its queries in milliseconds, so a longer line of a busy moment passes in time. Every request
// also stops waiting, and fails as busy, when its turn has not come within the patience it brings.
class DatabaseGate {
 public:
  static constexpr int kMaxWaiting = 8;
  static constexpr std::chrono::milliseconds kStalledAfter = std::chrono::seconds(1);

  DatabaseGate() = default;
  DatabaseGate(const DatabaseGate&) = delete;
  DatabaseGate& operator=(const DatabaseGate&) = delete;

  // Holds the connection for one request.
  class Turn {
   public:
    explicit Turn(std::timed_mutex& mutex) : FLock(mutex, std::adopt_lock) {}

   private:
    std::unique_lock<std::timed_mutex> FLock;
  };

  // Waits for the connection at most `patience`; throws pg::EDatabaseError with a message that names
  // `database` as busy when the request may not wait or its wait ran out.
  Turn Enter(const std::string& database, std::chrono::milliseconds patience);

  // Takes the connection without limit, for start-up, which nothing else waits on.
  std::timed_mutex& Mutex() { return FMutex; }

 private:
  using Clock = std::chrono::steady_clock;

  Turn Taken();

  std::timed_mutex FMutex;
  std::atomic<int> FWaiting = 0;
  std::atomic<Clock::rep> FTurnTakenAt = 0;  // when the request now at the connection got there
};

}  // namespace data
