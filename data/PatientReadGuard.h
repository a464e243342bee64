#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rtl/Mutex.h"

namespace data {

// Slows one client's reading of many patient records, so that copying the patient database takes hours
// instead of seconds and shows in the journal. A client's minute begins with its first lookup; within it, at
// most `limit` distinct patient numbers are answered, and each further new number is refused until the minute
// ends. Numbers already read in the minute are answered again without counting: a nurse looking twice costs
// nothing.
//
// Memory is bounded: at most kMaxClients clients and kMaxNumbers numbers in all are remembered. When either
// is full, the client whose minute began first is forgotten. Refusing a new client instead would let anyone
// with many addresses lock the ward out, while forgetting gives away nothing that those many addresses do not
// already give: each of them could read its own `limit` numbers a minute anyway. Safe from any thread.
class PatientReadGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kMinute{60};
  static constexpr std::size_t kMaxClients = 4096;
  static constexpr std::size_t kMaxNumbers = std::size_t{1} << 20;

  explicit PatientReadGuard(Clock clock = [] { return std::chrono::steady_clock::now(); });
  PatientReadGuard(const PatientReadGuard&) = delete;
  PatientReadGuard& operator=(const PatientReadGuard&) = delete;

  // Distinct numbers a client may read in a minute; 0 switches the guard off.
  void SetLimit(std::size_t readsPerMinute);
  std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }

  struct Refusal {
    std::chrono::seconds retryAfter;  // the whole seconds until the client's minute ends, at least 1
    bool first = true;                // the first refusal of the client's minute
  };
  // Nothing when `client` may read patient `number` now (and the number is counted); otherwise why not.
  std::optional<Refusal> Admit(std::string_view client, std::int32_t number);

  // How many clients and numbers are remembered now.
  std::size_t Clients() const;
  std::size_t Numbers() const;

 private:
  struct Client {
    std::string address;
    std::chrono::steady_clock::time_point minuteBegun;
    std::vector<std::int32_t> numbers;  // sorted
    bool refused = false;               // in this minute
  };
  using ClientList = std::list<Client>;

  void ForgetEndedMinutes(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);
  void Forget(ClientList::iterator client) REQUIRES(mutex_);
  // Makes room for one more number of `reader`'s; false when only its own numbers fill the memory.
  bool RoomForANumber(const Client& reader) REQUIRES(mutex_);

  const Clock clock_;
  std::atomic<std::size_t> limit_ = 0;
  mutable rtl::Mutex mutex_;
  ClientList byMinute_ GUARDED_BY(mutex_);  // the earliest minute first
  // Keys are the list's addresses.
  std::unordered_map<std::string_view, ClientList::iterator> byAddress_ GUARDED_BY(mutex_);
  std::size_t numbers_ GUARDED_BY(mutex_) = 0;
};

}  // namespace data
