#pragma once

#include <chrono>
#include <map>

#include "events/Events.h"
#include "rtl/Mutex.h"

namespace data {

// The uploads being served, so that each leaves exactly one audit line: when the fate of its answer is known
// (written whole to the client's connection, or not), or, for one whose thread is still at work when the
// process ends without it, at that end, as cut.
class UploadsInProgress {
 public:
  explicit UploadsInProgress(events::Sink& events) : events_(events) {}
  UploadsInProgress(const UploadsInProgress&) = delete;
  UploadsInProgress& operator=(const UploadsInProgress&) = delete;

  // `upload`, the caller's record, which it goes on filling, is in progress from now until it has Ended.
  void Begun(const events::Upload& upload);
  // What is known of it so far (the client, the patient, the file, the photograph's size), for the end of the
  // process. Nothing for a record that is not in progress.
  void Noted(const events::Upload& upload);
  // Its audit line goes out with the outcome it holds, unless the end of the process told of it already.
  void Ended(const events::Upload& upload);
  // For the end of a process that leaves threads at work: each upload still in progress is told as cut, with
  // what was noted of it; one that ends later tells nothing more.
  void CutAll();

 private:
  struct Entry {
    events::Upload noted;
    std::chrono::steady_clock::time_point begun;
  };

  events::Sink& events_;
  rtl::Mutex mutex_;  // the event is published outside it
  std::map<const events::Upload*, Entry> inProgress_ GUARDED_BY(mutex_);
};

}  // namespace data
