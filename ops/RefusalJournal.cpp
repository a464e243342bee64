/*
 * Limits refusal warnings per cause and client, with a cap for all pairs in each one-minute
 * window, all under one mutex. The journal write comes after the lock is released, so a slow
 * journal never holds up other reports.
 */
#include "ops/RefusalJournal.h"

namespace ops {

namespace {

// The cause and the client kept apart by a character neither holds.
std::string KeyOf(std::string_view cause, std::string_view client) {
  std::string key(cause);
  key += '\n';
  key += client;
  return key;
}

}  // namespace

void RefusalJournal::Report(std::string_view cause, std::string_view client) {
  std::string line;
  {
    rtl::MutexLock lock(mutex_);
    const Clock::time_point now = now_();
    std::string key = KeyOf(cause, client);
    auto found = pairs_.find(key);
    // This pair's last line was less than a minute ago, so the refusal is only counted.
    if (found != pairs_.end() && now - found->second.lineAt < kInterval) {
      ++found->second.unwritten;
      return;
    }
    if (now - minuteFrom_ >= kInterval) {
      minuteFrom_ = now;
      linesThisMinute_ = 0;
    }
    if (linesThisMinute_ > kMaxLinesPerMinute) {
      // Counted for the pair's next line, when it has one.
      if (found != pairs_.end()) ++found->second.unwritten;
      return;
    }
    // With kMaxLinesPerMinute at 100, counts 0 to 99 write refusal lines and count 100 writes the
    // notice, so a window holds 101 lines.
    if (linesThisMinute_++ == kMaxLinesPerMinute) {
      if (found != pairs_.end()) ++found->second.unwritten;
      line =
          "拒否が多いため、この1分間のほかの拒否は記録しません (件数は /metrics の bedsore_refusals_total)";
    } else {
      line = "要求を拒否しました cause=" + std::string(cause) +
             " client=" + (client.empty() ? std::string("-") : std::string(client));
      if (found == pairs_.end()) {
        // The front of byAge_ is the pair written longest ago, since each written line moves its
        // key to the back.
        if (pairs_.size() >= kMaxKept) {
          pairs_.erase(byAge_.front());
          byAge_.pop_front();
        }
        byAge_.push_back(key);
        // age points into byAge_, so that splice can later move the key without a search.
        found = pairs_.emplace(std::move(key), Pair{now, 0, std::prev(byAge_.end())}).first;
      } else {
        if (found->second.unwritten > 0)
          line +=
              " (前回の記録以降に記録しなかった同じ拒否 " + std::to_string(found->second.unwritten) + " 件)";
        found->second.lineAt = now;
        found->second.unwritten = 0;
        byAge_.splice(byAge_.end(), byAge_, found->second.age);
      }
    }
  }
  journal_.Write(JournalLevel::Warning, line);
}

std::size_t RefusalJournal::Kept() const {
  rtl::MutexLock lock(mutex_);
  return pairs_.size();
}

}  // namespace ops
