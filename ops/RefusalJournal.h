#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ops/Journal.h"
#include "rtl/Mutex.h"

namespace ops {

// Tells the journal of refusals without letting a client flood it: one warning line per cause and client in a
// minute at most; the next line for them says how many went unwritten meanwhile. Its memory is bounded: the
// pairs it remembers are at most kMaxKept (the one whose last line is oldest is forgotten first), and
// however many clients are refused, at most kMaxLinesPerMinute lines a minute are written, then one saying
// that the rest of the minute is only counted. Safe from any thread.
class RefusalJournal {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::minutes(1);
  static constexpr std::size_t kMaxKept = 4096;
  static constexpr std::size_t kMaxLinesPerMinute = 100;

  // `now` tells the time; the steady clock unless given.
  explicit RefusalJournal(Journal& journal, std::function<Clock::time_point()> now = &Clock::now)
      : journal_(journal), now_(std::move(now)) {}

  void Report(std::string_view cause, std::string_view client);

  // The cause and client pairs remembered now.
  std::size_t Kept() const;

 private:
  struct Pair {
    Clock::time_point lineAt;  // when its last line was written
    std::uint64_t unwritten = 0;
    std::list<std::string>::iterator age;
  };

  Journal& journal_;
  const std::function<Clock::time_point()> now_;
  mutable rtl::Mutex mutex_;
  std::unordered_map<std::string, Pair> pairs_ GUARDED_BY(mutex_);
  std::list<std::string> byAge_ GUARDED_BY(mutex_);  // the keys of pairs_, the one whose line is oldest first
  Clock::time_point minuteFrom_ GUARDED_BY(mutex_) = {};
  std::size_t linesThisMinute_ GUARDED_BY(mutex_) = 0;
};

}  // namespace ops
