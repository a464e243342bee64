#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ops/Journal.h"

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
      : FJournal(journal), FNow(std::move(now)) {}

  void Report(std::string_view cause, std::string_view client);

  // The cause and client pairs remembered now.
  std::size_t Kept() const;

 private:
  struct Pair {
    Clock::time_point lineAt;  // when its last line was written
    std::uint64_t unwritten = 0;
    std::list<std::string>::iterator age;
  };

  Journal& FJournal;
  const std::function<Clock::time_point()> FNow;
  mutable std::mutex FMutex;
  std::unordered_map<std::string, Pair> FPairs;
  std::list<std::string> FByAge;  // the keys of FPairs, the one whose line is oldest first
  Clock::time_point FMinuteFrom{};
  std::size_t FLinesThisMinute = 0;
};

}  // namespace ops
