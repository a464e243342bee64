#pragma once

#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Mutex.h"

namespace ops {

// The sd-daemon levels the journal reads from the start of a line.
enum class JournalLevel { Error = 3, Warning = 4, Info = 6 };

// What the operator is told, for an administrator without a screen: one line per message on a descriptor
// (standard error, which systemd puts in the journal), with its level as an sd-daemon prefix ("<3>…"). A
// message is kept on one line and bounded in length, so that no text a client sent can forge a line or flood
// the journal. The last lines are kept with their times for the status page. Safe from any thread.
class Journal {
 public:
  static constexpr std::size_t kKeptLines = 50;
  static constexpr std::size_t kMaxLineBytes = 4000;

  struct Entry {
    std::chrono::system_clock::time_point time;
    JournalLevel level;
    std::string text;
  };

  explicit Journal(int fd = STDERR_FILENO) : fd_(fd) {}

  void Write(JournalLevel level, std::string_view text);
  // The last lines written, oldest first.
  std::vector<Entry> Recent() const;

 private:
  const int fd_;
  mutable rtl::Mutex mutex_;
  std::deque<Entry> recent_ GUARDED_BY(mutex_);
};

// The text as one journal line: control characters (line breaks included) become blanks, and a text longer
// than `maxBytes` is cut at a character boundary and marked with "…".
std::string OneLine(std::string_view text, std::size_t maxBytes);

}  // namespace ops
