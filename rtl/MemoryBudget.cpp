/*
 * Works out the memory limit of the process from cgroup files, physical memory and the
 * address-space limit, and derives a request budget from it. That budget is then shared among
 * requests through first-come-first-served reservations. Take admits a request at once only when
 * nobody is queued and room remains; otherwise it queues a ticket and waits on the condition
 * variable until the ticket is at the front and the bytes fit, or the deadline passes. Grants
 * return bytes through Give when shrunk, released or overwritten by a move, and each return wakes
 * all waiters so the front one can recheck.
 */
#include "rtl/MemoryBudget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace rtl {

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A limit file's number; "max" or anything unreadable is no limit.
std::uint64_t ReadLimitFile(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  // A missing or empty file also counts as no limit.
  if (!(file >> text)) return UINT64_MAX;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value that from_chars cannot read whole, such as "max" or one that overflows, counts as no
  // limit.
  return error == std::errc() && end == text.data() + text.size() ? value : UINT64_MAX;
}

// The smallest limit of the group at `path` under `root` and of the groups above it.
std::uint64_t GroupLimit(const std::string& root, std::string path, const char* file) {
  std::uint64_t limit = UINT64_MAX;
  for (;;) {
    limit = std::min(limit, ReadLimitFile(root + path + "/" + file));
    if (path.empty() || path == "/") return limit;
    // Trace for "/a/b": it reads root/a/b, then root/a, then root itself (the path is now empty),
    // then stops.
    path.erase(path.rfind('/'));
  }
}

std::uint64_t ControlGroupLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::uint64_t limit = UINT64_MAX;
  std::string line;
  while (std::getline(groups, line)) {
    // "0::/path" in the unified hierarchy; "N:memory:/path" (among other controllers) in version 1.
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // Hierarchy id "0" with an empty controller list marks the unified (v2) hierarchy.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      limit = std::min(limit, GroupLimit("/sys/fs/cgroup", path, "memory.max"));
    } else {
      std::istringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');)
        if (name == "memory")
          limit = std::min(limit, GroupLimit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
    }
  }
  return limit;
}

}  // namespace

std::uint64_t ProcessMemoryLimit() {
  std::uint64_t limit = ControlGroupLimit();
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) limit = std::min(limit, std::uint64_t(pages) * std::uint64_t(pageSize));
  rlimit addressSpace{};
  if (::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY)
    limit = std::min<std::uint64_t>(limit, addressSpace.rlim_cur);
  return limit;
}

std::size_t RequestMemoryBudgetFor(std::uint64_t limit) {
  // Worked numbers: a 1 GiB limit gives 256 MiB; 256 MiB gives 64 MiB, raised to 128 MiB; no limit
  // at all (UINT64_MAX) gives 384 MiB.
  return std::size_t(std::clamp<std::uint64_t>(limit / 4, 128 * kMiB, 384 * kMiB));
}

MemoryBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Grant& MemoryBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryBudget::Grant::Grow(std::size_t more, Clock::time_point deadline) {
  // An empty grant has no budget to draw on; on failure neither bytes_ nor the budget changes.
  if (!budget_ || !budget_->Take(more, deadline)) return false;
  bytes_ += more;
  return true;
}

void MemoryBudget::Grant::Shrink(std::size_t less) noexcept {
  // Clamping keeps bytes_ from wrapping below zero and keeps the budget from being credited more
  // than this grant held.
  less = std::min(less, bytes_);
  if (budget_ && less > 0) budget_->Give(less);
  bytes_ -= less;
}

void MemoryBudget::Grant::Release() noexcept {
  if (budget_) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryBudget::Grant MemoryBudget::Reserve(std::size_t bytes, Clock::time_point deadline) {
  if (!Take(bytes, deadline)) return {};
  return Grant(this, bytes);
}

std::size_t MemoryBudget::InUse() const {
  MutexLock lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::Waiting() const {
  MutexLock lock(mutex_);
  return waiting_.size();
}

std::uint64_t MemoryBudget::Waits() const {
  MutexLock lock(mutex_);
  return waits_;
}

bool MemoryBudget::Take(std::size_t bytes, Clock::time_point deadline) {
  // Checked before locking and before taking a ticket, so such a request neither waits nor counts
  // in Waits().
  if (bytes > total_) return false;
  MutexLock lock(mutex_);
  // The fast path needs an empty queue, so a newcomer never overtakes earlier waiters, even when
  // its smaller request would fit now.
  if (waiting_.empty() && total_ - used_ >= bytes) {
    used_ += bytes;
    return true;
  }
  const std::uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  ++waits_;
  // The predicate is rechecked on every wake-up; only the front ticket may proceed, which keeps
  // the order of arrival.
  const bool fits = changed_.WaitUntil(lock, deadline, [&]() REQUIRES(mutex_) {
    return waiting_.front() == ticket && total_ - used_ >= bytes;
  });
  if (fits) used_ += bytes;
  // Served or given up, the turn passes to the next waiter.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  lock.Unlock();
  // Wakes the new front waiter, whose predicate may now hold even though no bytes were freed.
  changed_.NotifyAll();
  return fits;
}

void MemoryBudget::Give(std::size_t bytes) noexcept {
  {
    MutexLock lock(mutex_);
    used_ -= bytes;
  }
  // All waiters are woken because they cannot be told apart; only the one at the front can
  // succeed, and the others go back to waiting.
  changed_.NotifyAll();
}

}  // namespace rtl
