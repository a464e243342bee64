#include "data/UploadsInProgress.h"

#include <vector>

namespace data {

void UploadsInProgress::Begun(const UploadRecord& upload) {
  rtl::MutexLock lock(FMutex);
  FInProgress.insert_or_assign(&upload, Entry{upload, std::chrono::steady_clock::now()});
}

void UploadsInProgress::Noted(const UploadRecord& upload) {
  rtl::MutexLock lock(FMutex);
  const auto entry = FInProgress.find(&upload);
  if (entry != FInProgress.end()) entry->second.noted = upload;
}

void UploadsInProgress::Ended(const UploadRecord& upload) {
  {
    rtl::MutexLock lock(FMutex);
    if (FInProgress.erase(&upload) == 0) return;
  }
  FDisplay.UploadFinished(upload);
}

void UploadsInProgress::CutAll() {
  std::vector<UploadRecord> cut;
  {
    rtl::MutexLock lock(FMutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [record, entry] : FInProgress) {
      UploadRecord& told = cut.emplace_back(std::move(entry.noted));
      told.result = UploadRecord::Result::Cut;
      told.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.begun);
    }
    FInProgress.clear();
  }
  for (const UploadRecord& upload : cut) FDisplay.UploadFinished(upload);
}

}  // namespace data
