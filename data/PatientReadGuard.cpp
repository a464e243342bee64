/*
 * Admits a client's patient lookups against a limit of distinct numbers per minute. Each call
 * first drops clients whose minute has ended, then finds or adds the client's entry and looks for
 * the number in its sorted list. Clients sit in a list ordered by when their minute began, with a
 * map from address to list position; Forget keeps the list, the map and the total count of numbers
 * in step.
 */
#include "data/PatientReadGuard.h"

#include <algorithm>
#include <utility>

namespace data {

PatientReadGuard::PatientReadGuard(Clock clock) : clock_(std::move(clock)) {}

void PatientReadGuard::SetLimit(std::size_t readsPerMinute) {
  limit_.store(readsPerMinute, std::memory_order_relaxed);
}

std::optional<PatientReadGuard::Refusal> PatientReadGuard::Admit(std::string_view client,
                                                                 std::int32_t number) {
  const std::size_t limit = Limit();
  // With the guard off, every lookup is admitted and nothing is remembered.
  if (limit == 0) return std::nullopt;
  const auto now = clock_();
  rtl::MutexLock lock(mutex_);
  ForgetEndedMinutes(now);

  auto known = byAddress_.find(client);
  if (known == byAddress_.end()) {
    // At kMaxClients the front of the list, whose minute began first, is forgotten even if its
    // minute has not ended.
    if (byAddress_.size() >= kMaxClients) Forget(byMinute_.begin());
    byMinute_.push_back(Client{std::string(client), now, {}});
    // The map's key views the address stored in the list element; list elements never move, so the
    // view stays valid until Forget.
    known = byAddress_.emplace(byMinute_.back().address, std::prev(byMinute_.end())).first;
  }
  Client& reader = *known->second;
  const auto at = std::lower_bound(reader.numbers.begin(), reader.numbers.end(), number);
  if (at != reader.numbers.end() && *at == number) return std::nullopt;
  if (reader.numbers.size() >= limit || !RoomForANumber(reader)) {
    // Ended minutes were dropped above, so some time is left; 12.3 s left rounds up to 13 s.
    const auto left = std::chrono::ceil<std::chrono::seconds>(reader.minuteBegun + kMinute - now);
    return Refusal{std::max(left, std::chrono::seconds(1)), !std::exchange(reader.refused, true)};
  }
  // Making room forgot other clients only: `at` still points into this one's numbers.
  reader.numbers.insert(at, number);
  ++numbers_;
  return std::nullopt;
}

void PatientReadGuard::ForgetEndedMinutes(std::chrono::steady_clock::time_point now) {
  // Every minute is as long as every other, so those that have ended are the first in the list.
  while (!byMinute_.empty() && byMinute_.front().minuteBegun + kMinute <= now) Forget(byMinute_.begin());
}

void PatientReadGuard::Forget(ClientList::iterator client) {
  numbers_ -= client->numbers.size();
  // The map entry goes first, since its key views the address of the list element erased next.
  byAddress_.erase(client->address);
  byMinute_.erase(client);
}

bool PatientReadGuard::RoomForANumber(const Client& reader) {
  while (numbers_ >= kMaxNumbers) {
    auto stalest = byMinute_.begin();
    // The reader itself is never forgotten; when it is the only client left, there is no room.
    if (&*stalest == &reader) ++stalest;
    if (stalest == byMinute_.end()) return false;
    Forget(stalest);
  }
  return true;
}

std::size_t PatientReadGuard::Clients() const {
  rtl::MutexLock lock(mutex_);
  return byAddress_.size();
}

std::size_t PatientReadGuard::Numbers() const {
  rtl::MutexLock lock(mutex_);
  return numbers_;
}

}  // namespace data
