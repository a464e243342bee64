#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/PatientReadGuard.h"

namespace {

// Clients reading at once from several threads each: however the reads interleave, exactly the limit of
// distinct numbers is let in per client, every read of a number let in is answered, and exactly one refusal
// per client is its minute's first.
TEST(PatientReadGuardThreads, EachClientGetsExactlyItsLimitOfNumbersWhenReadingFromManyThreads) {
  constexpr std::size_t kLimit = 100;
  constexpr std::int32_t kNumbers = 300;
  data::PatientReadGuard guard;
  guard.SetLimit(kLimit);
  const std::vector<std::string> clients = {"10.1.4.23", "10.1.4.24"};
  std::mutex mutex;
  std::vector<std::set<std::int32_t>> admitted(clients.size());
  std::vector<int> firstRefusals(clients.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t client = t % clients.size();
      std::set<std::int32_t> own;
      int ownFirstRefusals = 0;
      for (std::int32_t i = 0; i < kNumbers; ++i) {
        // Each thread goes through the numbers in another order.
        const std::int32_t number = (i * 7 + std::int32_t(t) * 31) % kNumbers;
        const auto refusal = guard.Admit(clients[client], number);
        if (!refusal)
          own.insert(number);
        else if (refusal->first)
          ++ownFirstRefusals;
      }
      std::lock_guard lock(mutex);
      admitted[client].insert(own.begin(), own.end());
      firstRefusals[client] += ownFirstRefusals;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& numbers : admitted) EXPECT_EQ(numbers.size(), kLimit);
  EXPECT_EQ(firstRefusals, std::vector<int>(clients.size(), 1));
  EXPECT_EQ(guard.Numbers(), 2 * kLimit);
  // A number let in is let in again.
  for (std::size_t client = 0; client < clients.size(); ++client)
    for (std::int32_t number : admitted[client])
      EXPECT_EQ(guard.Admit(clients[client], number), std::nullopt);
}

}  // namespace
