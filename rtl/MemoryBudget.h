#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "rtl/Mutex.h"

namespace rtl {

// What the decoding of one uploaded picture may take beyond the picture's own bytes (the JPEG library's
// whole-picture coefficients for a progressive file, the copies' encoded files). Every request body is
// granted this much besides its own size, and the decoder is held to it.
inline constexpr std::size_t kPictureWorkMemory = std::size_t(96) << 20;

// The memory this process may use: the smallest of the control group's limit (cgroup v2 memory.max, or v1
// memory.limit_in_bytes, of the process's group and the groups above it), the address-space limit and the
// physical memory.
std::uint64_t ProcessMemoryLimit();

// The budget for request bodies and their work memory in a process limited to `limit`: a quarter of it,
// at least 128 MiB, at most 384 MiB. More would not serve more uploads at once on the few cores of a ward
// server; it would only hold more bodies in memory while they wait for a core.
std::size_t RequestMemoryBudgetFor(std::uint64_t limit);

// Memory shared by the requests in flight. A request takes a grant of what it needs before it reads its
// body and gives it back when it ends; one that does not fit waits its turn, in the order of arrival, so the
// total never exceeds the budget.
class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryBudget(std::size_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A share of the budget, given back when it goes.
  class Grant {
   public:
    Grant() = default;
    ~Grant() { Release(); }
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;

    explicit operator bool() const { return budget_ != nullptr; }
    std::size_t bytes() const { return bytes_; }
    // Takes `more` as well, waiting as Reserve does; false (and the grant unchanged) when the deadline
    // passed.
    bool Grow(std::size_t more, Clock::time_point deadline);
    // Gives `less` back (at most what it holds).
    void Shrink(std::size_t less) noexcept;

   private:
    friend class MemoryBudget;
    Grant(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void Release() noexcept;

    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Waits until `bytes` fit and every earlier waiter has been served; an empty grant when the deadline
  // passes first, or at once when `bytes` exceeds the whole budget.
  Grant Reserve(std::size_t bytes, Clock::time_point deadline);

  std::size_t total() const { return total_; }
  std::size_t InUse() const;
  std::size_t Waiting() const;
  // How many reservations have had to wait for room since the budget was made (those refused at once
  // because they exceed the whole budget not included).
  std::uint64_t Waits() const;

 private:
  bool Take(std::size_t bytes, Clock::time_point deadline) EXCLUDES(mutex_);
  void Give(std::size_t bytes) noexcept EXCLUDES(mutex_);

  const std::size_t total_;
  mutable Mutex mutex_;
  ConditionVariable changed_;
  std::size_t used_ GUARDED_BY(mutex_) = 0;
  // The waiters' tickets in their order of arrival.
  std::deque<std::uint64_t> waiting_ GUARDED_BY(mutex_);
  std::uint64_t nextTicket_ GUARDED_BY(mutex_) = 0;
  std::uint64_t waits_ GUARDED_BY(mutex_) = 0;
};

}  // namespace rtl
