#include "data/DatabaseGate.h"

#include <algorithm>
#include <vector>

#include "pg/EDatabaseError.h"

namespace data {

namespace {

[[noreturn]] void Busy(const std::string& database) {
  throw pg::EDatabaseError(
      "データベース「" + database +
          "」は応答を待つ要求で混み合っています。しばらくしてからもう一度試してください。",
      pg::EDatabaseError::Stage::Busy);
}

// Deadlines of waits in line are on the system clock: the thread checker follows the condition variable's
// wait on it (pthread_cond_timedwait), and a wait of a second or so does not mind a clock step.
using WallClock = std::chrono::system_clock;

}  // namespace

// One request's place in line.
struct DatabaseGate::Place {
  enum class State {
    Waiting,       // in line
    Sent,          // at the connection, with the runs of the request that serves them
    Answered,      // its run holds its rows or its failure
    AtConnection,  // handed the connection: it serves the line now
  };

  explicit Place(pg::QueryRun& queryRun) : run(queryRun) {}

  pg::QueryRun& run;
  State state = State::Waiting;
  WallClock::time_point giveUpAt = WallClock::time_point::max();
  std::condition_variable changed;
};

void DatabaseGate::Run(pg::QueryRun& run, const std::string& database, std::chrono::milliseconds patience) {
  const auto own = std::make_shared<Place>(run);
  std::unique_lock lock(FMutex);
  if (FHeld) {
    if (!WaitInLine(own, lock, database, patience)) return;
  } else {
    FHeld = true;
  }
  Serve(*own, lock);
}

bool DatabaseGate::WaitInLine(const std::shared_ptr<Place>& own, std::unique_lock<std::mutex>& lock,
                              const std::string& database, std::chrono::milliseconds patience) {
  Place& place = *own;
  if (FLine.size() >= std::size_t(kMaxWaiting)) {
    if (Clock::now() - FSentAt >= kStalledAfter) Busy(database);
    patience = std::min(patience, kStalledAfter);
  }
  place.giveUpAt = WallClock::now() + patience;
  FLine.push_back(own);
  for (;;) {
    switch (place.state) {
      case Place::State::Waiting:
        if (place.changed.wait_until(lock, place.giveUpAt) == std::cv_status::timeout &&
            place.state == Place::State::Waiting) {
          FLine.erase(std::find(FLine.begin(), FLine.end(), own));
          Busy(database);
        }
        break;
      case Place::State::Sent:
        // The request that serves it waits for the server within the query time-out, then answers it.
        place.changed.wait(lock);
        break;
      case Place::State::Answered:
        return false;
      case Place::State::AtConnection:
        return true;
    }
  }
}

void DatabaseGate::Serve(Place& own, std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Place>> batch;  // the others' places
  std::vector<pg::QueryRun*> runs;
  do {
    try {
      batch.assign(FLine.begin(), FLine.end());
      runs.assign(1, &own.run);
      for (const auto& place : batch) runs.push_back(&place->run);
    } catch (...) {  // out of memory: this request fails, the line goes on
      if (const auto next = HandOver()) next->changed.notify_one();
      throw;
    }
    FLine.clear();
    for (const auto& place : batch) place->state = Place::State::Sent;
    FSentAt = Clock::now();
    lock.unlock();
    try {
      FConnection.RunTogether(runs);
    } catch (...) {  // out of memory on the way: each run left fails with it
      for (pg::QueryRun* run : runs)
        if (!run->Finished()) run->Fail(std::current_exception());
    }
    lock.lock();
    // Runs left unanswered go back to the front of the line, in their order.
    auto front = FLine.begin();
    for (const auto& place : batch) {
      if (place->run.Finished()) {
        place->state = Place::State::Answered;
      } else {
        place->state = Place::State::Waiting;
        front = FLine.insert(front, place) + 1;
      }
    }
    lock.unlock();
    for (const auto& place : batch) place->changed.notify_one();
    lock.lock();
  } while (!own.run.Finished());
  const auto next = HandOver();
  lock.unlock();
  if (next) next->changed.notify_one();
}

std::shared_ptr<DatabaseGate::Place> DatabaseGate::HandOver() {
  const WallClock::time_point now = WallClock::now();
  const auto next = std::find_if(FLine.begin(), FLine.end(),
                                 [&](const std::shared_ptr<Place>& place) { return place->giveUpAt > now; });
  if (next == FLine.end()) {
    FHeld = false;
    FFreed.notify_all();
    return nullptr;
  }
  std::shared_ptr<Place> place = *next;
  FLine.erase(next);
  place->state = Place::State::AtConnection;
  return place;
}

void DatabaseGate::lock() {
  std::unique_lock lock(FMutex);
  FFreed.wait(lock, [&] { return !FHeld; });
  FHeld = true;
}

bool DatabaseGate::try_lock() {
  std::lock_guard lock(FMutex);
  if (FHeld) return false;
  FHeld = true;
  return true;
}

void DatabaseGate::unlock() {
  std::unique_lock lock(FMutex);
  const auto next = HandOver();
  lock.unlock();
  if (next) next->changed.notify_one();
}

}  // namespace data
