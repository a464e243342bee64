#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "data/PatientReadGuard.h"

namespace {

using namespace std::chrono_literals;
using data::PatientReadGuard;

// A guard whose clock the test moves.
class PatientReadGuardTest : public testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  PatientReadGuard guard_{[this] { return now_; }};

  // Whether `client` is let in for `number`, or after how many seconds it may come back.
  std::optional<std::chrono::seconds> Read(const std::string& client, std::int32_t number) {
    const auto refusal = guard_.Admit(client, number);
    if (!refusal) return std::nullopt;
    return refusal->retryAfter;
  }
};

TEST_F(PatientReadGuardTest, ANewNumberBeyondTheLimitIsRefusedUntilTheClientsMinuteEnds) {
  guard_.SetLimit(3);
  // Numbers already read this minute are answered again without counting.
  for (std::int32_t number : {1, 1, 2, 1, 2, 3, 3, 1})
    EXPECT_EQ(Read("10.1.4.23", number), std::nullopt) << number;
  now_ += 20s;
  const auto refusal = guard_.Admit("10.1.4.23", 4);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->retryAfter, 40s);
  EXPECT_TRUE(refusal->first);
  EXPECT_FALSE(guard_.Admit("10.1.4.23", 4)->first) << "the second refusal of the minute";
  EXPECT_EQ(Read("10.1.4.23", 2), std::nullopt) << "a number read in the minute is still answered";
  // Another client has its own minute and its own count.
  for (std::int32_t number : {4, 5, 6}) EXPECT_EQ(Read("10.1.4.24", number), std::nullopt) << number;
  EXPECT_EQ(Read("10.1.4.24", 7), 60s);
  // Part of a second left is a whole second to wait.
  now_ += 39s + 200ms;
  EXPECT_EQ(Read("10.1.4.23", 5), 1s);
  // The refused numbers were not counted: once the minute is over, three new numbers are let in again.
  now_ += 800ms;
  for (std::int32_t number : {4, 5, 6}) EXPECT_EQ(Read("10.1.4.23", number), std::nullopt) << number;
  const auto inTheNextMinute = guard_.Admit("10.1.4.23", 1);
  ASSERT_TRUE(inTheNextMinute) << "a number of the earlier minute counts anew";
  EXPECT_EQ(inTheNextMinute->retryAfter, 60s);
  EXPECT_TRUE(inTheNextMinute->first) << "the first refusal of this minute";
  EXPECT_EQ(Read("10.1.4.24", 8), 20s) << "the other client's minute runs on";
}

TEST_F(PatientReadGuardTest, ZeroLetsEveryReadIn) {
  guard_.SetLimit(0);
  for (std::int32_t number = 0; number < 5000; ++number) ASSERT_EQ(Read("10.1.4.23", number), std::nullopt);
  EXPECT_EQ(guard_.Clients(), 0u);
  EXPECT_EQ(guard_.Numbers(), 0u);
}

TEST_F(PatientReadGuardTest, ClientsWhoseMinuteHasEndedAreForgotten) {
  guard_.SetLimit(600);
  for (int client = 0; client < 100; ++client)
    for (std::int32_t number = 0; number < 10; ++number) Read("10.0.0." + std::to_string(client), number);
  EXPECT_EQ(guard_.Clients(), 100u);
  EXPECT_EQ(guard_.Numbers(), 1000u);
  now_ += 60s;
  Read("10.1.4.23", 1);
  EXPECT_EQ(guard_.Clients(), 1u);
  EXPECT_EQ(guard_.Numbers(), 1u);
}

// More clients than it remembers: the one whose minute began first is forgotten, and may read again; the
// others are still held to their limit.
TEST_F(PatientReadGuardTest, BeyondTheClientsItRemembersTheStalestIsForgotten) {
  guard_.SetLimit(1);
  for (std::size_t client = 0; client <= PatientReadGuard::kMaxClients; ++client) {
    ASSERT_EQ(Read("client-" + std::to_string(client), 1), std::nullopt);
    now_ += 1ms;
  }
  EXPECT_EQ(guard_.Clients(), PatientReadGuard::kMaxClients);
  EXPECT_EQ(Read("client-1", 2), std::optional(std::chrono::seconds(56))) << "still held";
  EXPECT_EQ(Read("client-0", 2), std::nullopt) << "forgotten, so a new minute";
  EXPECT_EQ(guard_.Clients(), PatientReadGuard::kMaxClients);
}

TEST_F(PatientReadGuardTest, BeyondTheNumbersItRemembersTheStalestClientIsForgotten) {
  constexpr auto kMax = std::int32_t(PatientReadGuard::kMaxNumbers);
  guard_.SetLimit(PatientReadGuard::kMaxNumbers + 100);
  for (std::int32_t number = 0; number < kMax - 5; ++number) ASSERT_EQ(Read("earlier", number), std::nullopt);
  now_ += 1s;
  for (std::int32_t number = 0; number < 5; ++number) ASSERT_EQ(Read("later", number), std::nullopt);
  EXPECT_EQ(guard_.Numbers(), PatientReadGuard::kMaxNumbers);
  ASSERT_EQ(Read("later", 5), std::nullopt);
  EXPECT_EQ(guard_.Clients(), 1u);
  EXPECT_EQ(guard_.Numbers(), 6u);
  // A client that fills the memory alone is refused instead of growing it.
  for (std::int32_t number = 6; number < kMax; ++number) ASSERT_EQ(Read("later", number), std::nullopt);
  EXPECT_EQ(Read("later", kMax), 60s);
  EXPECT_EQ(Read("later", 7), std::nullopt);
  EXPECT_EQ(guard_.Numbers(), PatientReadGuard::kMaxNumbers);
}

}  // namespace
