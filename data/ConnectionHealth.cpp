#include "data/ConnectionHealth.h"

#include <exception>

namespace data {

bool ConnectionRecord::Failed(std::string message) {
  rtl::MutexLock lock(FMutex);
  FError = std::move(message);
  FAt = std::chrono::system_clock::now();
  return !FFailing.exchange(true);
}

bool ConnectionRecord::Succeeded() {
  if (!FFailing.load(std::memory_order_relaxed)) return false;
  rtl::MutexLock lock(FMutex);
  return FFailing.exchange(false);
}

ConnectionRecord::Last ConnectionRecord::Take() const {
  rtl::MutexLock lock(FMutex);
  return {FError, FAt, FFailing.load()};
}

ConnectionProbe::Pending ConnectionProbe::Start(const std::function<void()>& statement) {
  rtl::MutexLock lock(FMutex);
  if (!FRunning.valid() || FRunning.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    FStarted = Clock::now();
    FRunning = std::async(std::launch::async, [statement] {
                 statement();
                 return Clock::now();
               }).share();
  }
  return {FRunning, FStarted};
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
