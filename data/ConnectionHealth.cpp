/*
 * Tracks the health of the data module's connections: ConnectionRecord notes failures and
 * recoveries under a mutex, with an atomic flag as a fast path, and ConnectionProbe runs a check
 * statement on its own thread and shares one future among callers until it ends.
 */
#include "data/ConnectionHealth.h"

#include <exception>

#include "pg/EDatabaseError.h"

namespace data {

bool IsDatabaseFailure(const std::exception& failure) {
  return dynamic_cast<const pg::EDatabaseError*>(&failure) != nullptr;
}

bool ConnectionRecord::Failed(std::string message) {
  rtl::MutexLock lock(mutex_);
  error_ = std::move(message);
  at_ = std::chrono::system_clock::now();
  // exchange returns the old flag, so only the first failure after working reports a change.
  return !failing_.exchange(true);
}

bool ConnectionRecord::Succeeded() {
  // The relaxed read skips the lock while nothing has failed; the exchange under the lock lets
  // only one of several concurrent successes report the recovery.
  if (!failing_.load(std::memory_order_relaxed)) return false;
  rtl::MutexLock lock(mutex_);
  return failing_.exchange(false);
}

ConnectionRecord::Last ConnectionRecord::Take() const {
  rtl::MutexLock lock(mutex_);
  return {error_, at_, failing_.load()};
}

ConnectionProbe::Pending ConnectionProbe::Start(const std::function<void()>& statement) {
  rtl::MutexLock lock(mutex_);
  // A new statement starts only when none has run yet or the last one has ended; otherwise callers
  // share the running one and its original start time.
  if (!running_.valid() || running_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    started_ = Clock::now();
    running_ = std::async(std::launch::async, [statement] {
                 statement();
                 return Clock::now();
               }).share();
  }
  return {running_, started_};
}

ConnectionProbe::Result ConnectionProbe::Await(const Pending& pending, std::chrono::milliseconds bound) {
  if (pending.running.wait_until(pending.started + bound) != std::future_status::ready)
    return {ConnectionCheck::Outcome::NoAnswer, {}, pending.started, {}};
  Clock::time_point answered;
  try {
    answered = pending.running.get();
  } catch (const std::exception& failure) {
    // The check's finding, not a failure of the one who asked.
    return {ConnectionCheck::Outcome::Failed, failure.what(), pending.started, {}};
  }
  return {ConnectionCheck::Outcome::Answered, {}, pending.started, answered};
}

}  // namespace data
