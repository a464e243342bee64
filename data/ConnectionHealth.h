#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "rtl/Mutex.h"

namespace data {

// The names of the data module's two connections, as the window, the journal, the status page and the
// metrics give them: the wound database's and the patient database's.
inline constexpr const char* kBedsoreConnectionName = "BedSore";
inline constexpr const char* kPatientConnectionName = "PatientDB";
inline constexpr std::array<std::string_view, 2> kConnectionNames = {kBedsoreConnectionName,
                                                                     kPatientConnectionName};

// Whether a request failed in a database (the server's error, no answer in time, no connection) rather than
// in the service.
bool IsDatabaseFailure(const std::exception& failure);

// What a check of one of the data module's own connections found, and what is known of the connection.
struct ConnectionCheck {
  // The check's statement was answered within the bound, failed, or got no answer within the bound.
  enum class Outcome { Answered, Failed, NoAnswer };

  std::string name;  // the connection: "BedSore" or "PatientDB"
  Outcome outcome = Outcome::NoAnswer;
  std::string error;                  // Failed: the database's message
  std::chrono::milliseconds took{0};  // Answered: from the check's start to the answer
  // NoAnswer: how long the connection has been waiting for the server (statements or a connection attempt
  // sent and not answered), or the check has been waiting when that is longer.
  std::chrono::seconds waitingFor{0};
  std::size_t inLine = 0;  // requests waiting for their turn at the connection
  // The last failure on the connection since the start (a statement, a connection, a check without answer):
  // its message and when; empty when there was none.
  std::string lastError;
  std::chrono::system_clock::time_point lastErrorAt{};
};

// A connection's failures as they come: the last one's message and time, and whether its latest use failed.
// Safe from any thread; a success costs an atomic read while nothing failed.
class ConnectionRecord {
 public:
  // Each returns true when the connection's condition changed: it failed after working, or worked after
  // failing.
  bool Failed(std::string message);
  bool Succeeded();

  struct Last {
    std::string error;
    std::chrono::system_clock::time_point at{};
    bool failing = false;
  };
  Last Take() const;

 private:
  mutable rtl::Mutex mutex_;
  std::string error_ GUARDED_BY(mutex_);
  std::chrono::system_clock::time_point at_ GUARDED_BY(mutex_){};
  std::atomic<bool> failing_ = false;
};

// Checks a connection by running a statement on a thread of its own and waiting for it no longer than a
// bound, so that whoever asks is answered in time even when the statement waits behind a stuck one. A
// statement that got no answer keeps its thread until it ends (within the connection's query time-out); until
// then a further check sends nothing more and reports it as still waiting, so that a stuck database never
// holds more than one check. The owner must outlive the thread: destroying the probe waits for it.
class ConnectionProbe {
 public:
  using Clock = std::chrono::steady_clock;

  struct Result {
    ConnectionCheck::Outcome outcome = ConnectionCheck::Outcome::NoAnswer;
    std::string error;           // Failed: what the statement threw
    Clock::time_point sent;      // when the statement answered or awaited was started
    Clock::time_point answered;  // Answered: when its answer came
  };
  // A statement started, or the earlier one still running.
  struct Pending {
    std::shared_future<Clock::time_point> running;  // when the statement ended
    Clock::time_point started;
  };
  // Starts `statement` (which throws on failure) on a thread of its own, unless an earlier one still runs.
  Pending Start(const std::function<void()>& statement);
  // Waits for it until `bound` after it started.
  static Result Await(const Pending& pending, std::chrono::milliseconds bound);

 private:
  rtl::Mutex mutex_;
  std::shared_future<Clock::time_point> running_ GUARDED_BY(mutex_);
  Clock::time_point started_ GUARDED_BY(mutex_);
};

}  // namespace data
