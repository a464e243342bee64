#include "data/PatientReadGuard.h"

#include <algorithm>
#include <utility>

namespace data {

PatientReadGuard::PatientReadGuard(Clock clock) : FClock(std::move(clock)) {}

void PatientReadGuard::SetLimit(std::size_t readsPerMinute) {
  FLimit.store(readsPerMinute, std::memory_order_relaxed);
}

std::optional<PatientReadGuard::Refusal> PatientReadGuard::Admit(std::string_view client,
                                                                 std::int32_t number) {
  const std::size_t limit = Limit();
  if (limit == 0) return std::nullopt;
  const auto now = FClock();
  rtl::MutexLock lock(FMutex);
  ForgetEndedMinutes(now);

  auto known = FByAddress.find(client);
  if (known == FByAddress.end()) {
    if (FByAddress.size() >= kMaxClients) Forget(FByMinute.begin());
    FByMinute.push_back(Client{std::string(client), now, {}});
    known = FByAddress.emplace(FByMinute.back().address, std::prev(FByMinute.end())).first;
  }
  Client& reader = *known->second;
  const auto at = std::lower_bound(reader.numbers.begin(), reader.numbers.end(), number);
  if (at != reader.numbers.end() && *at == number) return std::nullopt;
  if (reader.numbers.size() >= limit || !RoomForANumber(reader)) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(reader.minuteBegun + kMinute - now);
    return Refusal{std::max(left, std::chrono::seconds(1)), !std::exchange(reader.refused, true)};
  }
  // Making room forgot other clients only: `at` still points into this one's numbers.
  reader.numbers.insert(at, number);
  ++FNumbers;
  return std::nullopt;
}

void PatientReadGuard::ForgetEndedMinutes(std::chrono::steady_clock::time_point now) {
  // Every minute is as long as every other, so those that have ended are the first in the list.
  while (!FByMinute.empty() && FByMinute.front().minuteBegun + kMinute <= now) Forget(FByMinute.begin());
}

void PatientReadGuard::Forget(ClientList::iterator client) {
  FNumbers -= client->numbers.size();
  FByAddress.erase(client->address);
  FByMinute.erase(client);
}

bool PatientReadGuard::RoomForANumber(const Client& reader) {
  while (FNumbers >= kMaxNumbers) {
    auto stalest = FByMinute.begin();
    if (&*stalest == &reader) ++stalest;
    if (stalest == FByMinute.end()) return false;
    Forget(stalest);
  }
  return true;
}

std::size_t PatientReadGuard::Clients() const {
  rtl::MutexLock lock(FMutex);
  return FByAddress.size();
}

std::size_t PatientReadGuard::Numbers() const {
  rtl::MutexLock lock(FMutex);
  return FNumbers;
}

}  // namespace data
