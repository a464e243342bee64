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
    std::lock_guard lock(FMutex);
    const Clock::time_point now = FNow();
    std::string key = KeyOf(cause, client);
    auto found = FPairs.find(key);
    if (found != FPairs.end() && now - found->second.lineAt < kInterval) {
      ++found->second.unwritten;
      return;
    }
    if (now - FMinuteFrom >= kInterval) {
      FMinuteFrom = now;
      FLinesThisMinute = 0;
    }
    if (FLinesThisMinute > kMaxLinesPerMinute) {
      // Counted for the pair's next line, when it has one.
      if (found != FPairs.end()) ++found->second.unwritten;
      return;
    }
    if (FLinesThisMinute++ == kMaxLinesPerMinute) {
      if (found != FPairs.end()) ++found->second.unwritten;
      line =
          "拒否が多いため、この1分間のほかの拒否は記録しません (件数は /metrics の bedsore_refusals_total)";
    } else {
      line = "要求を拒否しました cause=" + std::string(cause) +
             " client=" + (client.empty() ? std::string("-") : std::string(client));
      if (found == FPairs.end()) {
        if (FPairs.size() >= kMaxKept) {
          FPairs.erase(FByAge.front());
          FByAge.pop_front();
        }
        FByAge.push_back(key);
        found = FPairs.emplace(std::move(key), Pair{now, 0, std::prev(FByAge.end())}).first;
      } else {
        if (found->second.unwritten > 0)
          line +=
              " (前回の記録以降に記録しなかった同じ拒否 " + std::to_string(found->second.unwritten) + " 件)";
        found->second.lineAt = now;
        found->second.unwritten = 0;
        FByAge.splice(FByAge.end(), FByAge, found->second.age);
      }
    }
  }
  FJournal.Write(JournalLevel::Warning, line);
}

std::size_t RefusalJournal::Kept() const {
  std::lock_guard lock(FMutex);
  return FPairs.size();
}

}  // namespace ops
