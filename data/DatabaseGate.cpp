#include "data/DatabaseGate.h"

#include <algorithm>

#include "pg/EDatabaseError.h"

namespace data {

namespace {

[[noreturn]] void Busy(const std::string& database) {
  throw pg::EDatabaseError(
      "データベース「" + database +
          "」は応答を待つ要求で混み合っています。しばらくしてからもう一度試してください。",
      pg::EDatabaseError::Stage::Busy);
}

}  // namespace

DatabaseGate::Turn DatabaseGate::Taken() {
  FTurnTakenAt = Clock::now().time_since_epoch().count();
  return Turn(FMutex);
}

DatabaseGate::Turn DatabaseGate::Enter(const std::string& database, std::chrono::milliseconds patience) {
  if (FMutex.try_lock()) return Taken();
  if (++FWaiting > kMaxWaiting) {
    const auto atConnection = Clock::now() - Clock::time_point(Clock::duration(FTurnTakenAt.load()));
    if (atConnection >= kStalledAfter) {
      --FWaiting;
      Busy(database);
    }
    patience = std::min(patience, kStalledAfter);
  }
  // A deadline on the system clock: the thread checker follows that timed lock, not the steady clock's
  // (pthread_mutex_clocklock), and a wait of a second or so does not mind a clock step.
  const bool taken = FMutex.try_lock_until(std::chrono::system_clock::now() + patience);
  --FWaiting;
  if (!taken) Busy(database);
  return Taken();
}

}  // namespace data
