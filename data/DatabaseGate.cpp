#include "data/DatabaseGate.h"

#include "pg/EDatabaseError.h"

namespace data {

namespace {

[[noreturn]] void Busy(const std::string& database) {
  throw pg::EDatabaseError("データベース「" + database +
                           "」は応答を待つ要求で混み合っています。しばらくしてからもう一度試してください。");
}

}  // namespace

DatabaseGate::Turn DatabaseGate::Enter(const std::string& database, std::chrono::milliseconds patience) {
  if (FMutex.try_lock()) return Turn(FMutex);
  if (++FWaiting > kMaxWaiting) {
    --FWaiting;
    Busy(database);
  }
  const bool taken = FMutex.try_lock_for(patience);
  --FWaiting;
  if (!taken) Busy(database);
  return Turn(FMutex);
}

}  // namespace data
