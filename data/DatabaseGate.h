#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace data {

// Lets one request at a time use a database connection and its queries, and keeps the line in front of it
// short: when kMaxWaiting requests already wait, a further one fails at once instead of holding its thread
// and its web module for as long as the database is stalled. A request also stops waiting, and fails, when it
// has not had its turn within the time it is allowed to wait.
class DatabaseGate {
 public:
  static constexpr int kMaxWaiting = 8;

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
  // `database` as busy when the line is full or the wait ran out.
  Turn Enter(const std::string& database, std::chrono::milliseconds patience);

  // Takes the connection without limit, for start-up, which nothing else waits on.
  std::timed_mutex& Mutex() { return FMutex; }

 private:
  std::timed_mutex FMutex;
  std::atomic<int> FWaiting = 0;
};

}  // namespace data
