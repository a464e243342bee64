/*
 * Tracks uploads in a mutex-guarded map keyed by the address of each caller's record. Begun adds
 * one, Noted copies its known fields, and Ended or CutAll, whichever comes first, removes it and
 * publishes it, always outside the lock.
 */
#include "data/UploadsInProgress.h"

#include <vector>

namespace data {

void UploadsInProgress::Begun(const events::Upload& upload) {
  rtl::MutexLock lock(mutex_);
  inProgress_.insert_or_assign(&upload, Entry{upload, std::chrono::steady_clock::now()});
}

void UploadsInProgress::Noted(const events::Upload& upload) {
  rtl::MutexLock lock(mutex_);
  const auto entry = inProgress_.find(&upload);
  if (entry != inProgress_.end()) entry->second.noted = upload;
}

void UploadsInProgress::Ended(const events::Upload& upload) {
  {
    rtl::MutexLock lock(mutex_);
    // Zero when CutAll already told this upload as cut, so nothing more is published for it.
    if (inProgress_.erase(&upload) == 0) return;
  }
  events_.Publish(upload);
}

void UploadsInProgress::CutAll() {
  std::vector<events::Upload> cut;
  {
    rtl::MutexLock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [record, entry] : inProgress_) {
      events::Upload& told = cut.emplace_back(std::move(entry.noted));
      told.result = events::Upload::Result::Cut;
      told.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.begun);
    }
    inProgress_.clear();
  }
  for (const events::Upload& upload : cut) events_.Publish(upload);
}

}  // namespace data
