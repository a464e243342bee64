/*
 * Exercises rtl::MemoryBudget, which hands out grants of bytes against a fixed total, takes bytes
 * back when a grant shrinks, is destroyed or is overwritten, and makes requests that do not fit
 * wait until a deadline in their order of arrival. In turns a delay into a deadline on the
 * budget's clock, and AwaitWaiters lets a test fix the arrival order of blocked threads. Budget
 * sizing from a process limit and rtl::LargeBuffer capacities are checked too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "rtl/LargeBuffer.h"
#include "rtl/MemoryBudget.h"

namespace {

using rtl::MemoryBudget;
using namespace std::chrono_literals;

MemoryBudget::Clock::time_point In(std::chrono::milliseconds wait) {
  return MemoryBudget::Clock::now() + wait;
}

// Polls every 10 ms for up to 2000 rounds, about 20 s, then asserts the count, so a thread that
// never blocks fails the test instead of hanging it.
void AwaitWaiters(const MemoryBudget& budget, std::size_t count) {
  for (int i = 0; i < 2000 && budget.Waiting() < count; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(budget.Waiting(), count);
}

TEST(MemoryBudget, GrantsWhatFitsAndGivesItBackWhenTheGrantGoes) {
  MemoryBudget budget(100);
  {
    MemoryBudget::Grant first = budget.Reserve(60, In(0ms));
    MemoryBudget::Grant second = budget.Reserve(40, In(0ms));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(budget.InUse(), 100u);
    EXPECT_FALSE(budget.Reserve(1, In(50ms)));  // nothing left: refused when the deadline passes
    EXPECT_FALSE(second.Grow(1, In(0ms)));
    EXPECT_EQ(second.bytes(), 40u);
    second.Shrink(30);
    EXPECT_EQ(budget.InUse(), 70u);
    EXPECT_TRUE(second.Grow(30, In(0ms)));
    // Moving a grant hands its bytes over without releasing them, so usage stays at 100 until the
    // scope ends.
    MemoryBudget::Grant moved = std::move(first);
    EXPECT_EQ(budget.InUse(), 100u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
  // More than the whole budget can never be granted, so it is refused without waiting.
  const auto start = MemoryBudget::Clock::now();
  EXPECT_FALSE(budget.Reserve(101, In(10s)));
  EXPECT_LT(MemoryBudget::Clock::now() - start, 5s);
}

TEST(MemoryBudget, AWaiterIsServedWhenMemoryIsGivenBackAndInTheOrderOfArrival) {
  MemoryBudget budget(100);
  auto held = std::make_unique<MemoryBudget::Grant>(budget.Reserve(100, In(0ms)));
  // A large request arrives first and a small one after it: the small one does not overtake it, even
  // though it would fit before the large one does.
  auto large = std::async(std::launch::async, [&] { return budget.Reserve(80, In(20s)); });
  AwaitWaiters(budget, 1);
  auto small = std::async(std::launch::async, [&] { return budget.Reserve(30, In(20s)); });
  AwaitWaiters(budget, 2);
  held->Shrink(70);  // 70 free: enough for the small one, not for the large one
  EXPECT_EQ(small.wait_for(300ms), std::future_status::timeout);
  held.reset();
  // Dropping the holder frees all 100 bytes; the large request, first in line, takes 80 of them.
  MemoryBudget::Grant largeGrant = large.get();
  ASSERT_TRUE(largeGrant);
  EXPECT_EQ(small.wait_for(300ms), std::future_status::timeout);  // 20 left
  largeGrant = MemoryBudget::Grant();
  EXPECT_TRUE(small.get());
}

// The request for 50 blocks the queue while only 10 bytes are free; once its 300 ms deadline
// passes it leaves, and the request for 10 behind it fits.
TEST(MemoryBudget, AWaiterThatGivesUpLetsTheNextOneThrough) {
  MemoryBudget budget(100);
  MemoryBudget::Grant held = budget.Reserve(90, In(0ms));
  auto impatient = std::async(std::launch::async, [&] { return budget.Reserve(50, In(300ms)); });
  AwaitWaiters(budget, 1);
  auto patient = std::async(std::launch::async, [&] { return budget.Reserve(10, In(20s)); });
  EXPECT_FALSE(impatient.get());
  EXPECT_TRUE(patient.get());
}

// The budget is a quarter of the limit, kept between 128 MiB and 384 MiB: 256 MiB gives 64, raised
// to 128; 1 GiB gives 256; 24 GiB gives 6 GiB, cut to 384.
TEST(MemoryBudget, IsAQuarterOfTheProcessLimitWithinItsBounds) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::uint64_t limit, budget;
  };
  for (const Case c : {Case{256 * kMiB, 128 * kMiB}, Case{1024 * kMiB, 256 * kMiB},
                       Case{24 * 1024 * kMiB, 384 * kMiB}, Case{UINT64_MAX, 384 * kMiB}})
    EXPECT_EQ(rtl::RequestMemoryBudgetFor(c.limit), c.budget) << c.limit;
  const std::uint64_t limit = rtl::ProcessMemoryLimit();
  EXPECT_GT(limit, 0u);
  EXPECT_LT(limit, UINT64_MAX);  // physical memory at most
}

// Sizes run from one byte to just over 4 MiB; writing the first and last bytes shows the whole
// requested range is usable, and the move leaves the source with a null pointer.
TEST(LargeBuffer, HoldsWhatWasAskedForAndCountsWhatItTakes) {
  for (std::size_t size :
       {std::size_t(1), std::size_t(1000), std::size_t(3) << 20, (std::size_t(4) << 20) + 1}) {
    rtl::LargeBuffer buffer(size);
    EXPECT_GE(buffer.capacity(), size);
    EXPECT_EQ(buffer.capacity(), rtl::LargeBuffer::CapacityFor(size));
    buffer.data()[0] = 'a';
    buffer.data()[size - 1] = 'z';
    rtl::LargeBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.data()[size - 1], 'z');
    EXPECT_EQ(buffer.data(), nullptr);
  }
  EXPECT_EQ(rtl::LargeBuffer::CapacityFor(std::size_t(3) << 20), std::size_t(4) << 20);  // whole huge pages
}

}  // namespace
