#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/Events.h"
#include "http/RefusalCauses.h"
#include "rtl/Mutex.h"

namespace ops {

// A histogram of durations over fixed upper bounds (in seconds), counted without a lock.
class DurationHistogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;
  explicit DurationHistogram(std::span<const double> bounds) : bounds_(bounds) {}

  void Observe(std::chrono::steady_clock::duration elapsed);
  // Prometheus's lines for it: name_bucket for each bound and +Inf, name_sum, name_count; `labels` is empty
  // or `key="value"` pairs, put before the bucket's le.
  void AppendTo(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<std::uint64_t>, kMaxBounds> buckets_{};  // each bound's own, not yet summed up
  std::atomic<std::uint64_t> count_ = 0;
  std::atomic<std::uint64_t> microseconds_ = 0;
};

// Counters of the client service for Prometheus, taken from its events: requests by action and status,
// uploads by result and their durations, patient-record reads by result, request body bytes, database
// failures and statement durations by connection, refusals by cause, requests in flight. Counting is
// lock-free for the usual actions, statuses and causes, so that it costs a request next to nothing.
class ServiceMetrics : public events::Sink {
 public:
  // Upper bounds of the upload duration histogram, in seconds.
  static constexpr std::array<double, 10> kUploadBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  // Upper bounds of each action's request duration histogram, from the request's head read to its answer.
  static constexpr std::array<double, 14> kRequestBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
  // Upper bounds of the database statement histogram, from asking (the wait in line included) to the answer.
  static constexpr std::array<double, 15> kDatabaseBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

  // The service's actions and database connections, and the causes of refusals that its handlers give
  // besides the service's own: each is shown from the start, at 0 until counted, so that a dashboard or an
  // alert finds it. Other actions and causes are counted as they come.
  ServiceMetrics(std::span<const std::string_view> actions, std::span<const std::string_view> databases,
                 std::span<const std::string_view> handlerRefusalCauses = {});

  void Publish(const events::Event& event) override;

  // What the connection threads say at the moment of asking.
  struct Connections {
    std::size_t open = 0;
    std::size_t threads = 0;
    bool listening = false;
    // The memory for request bodies: its size, what is taken, the requests waiting for room now, and how
    // many have waited for it since the start.
    std::size_t bodyMemory = 0;
    std::size_t bodyMemoryInUse = 0;
    std::size_t bodyMemoryWaiting = 0;
    std::uint64_t bodyMemoryWaits = 0;
  };
  // The metrics in Prometheus's text format (version 0.0.4).
  std::string Text(const Connections& connections) const;

 private:
  void RequestServed(const events::RequestServed& served);
  void Answered(int status);
  void RequestFailed(const events::RequestFailed& failed);
  void Refused(std::string_view cause);

  static constexpr std::array<int, 2> kStatuses = {200, 500};
  // Every status the client service answers with, shown from the start.
  static constexpr std::array<int, 7> kAnswerStatuses = {200, 400, 403, 413, 429, 500, 503};

  const std::vector<std::string> actions_;
  const std::vector<std::string> databases_;
  // Each by actions_, or by databases_; made once, never moved.
  std::deque<std::array<std::atomic<std::uint64_t>, kStatuses.size()>> requests_;
  std::deque<DurationHistogram> requestDurations_;
  std::deque<DurationHistogram> databaseDurations_;
  std::deque<std::atomic<std::uint64_t>> databaseErrors_;
  mutable rtl::Mutex otherMutex_;
  // An action or status not above.
  std::map<std::pair<std::string, int>, std::uint64_t> otherRequests_ GUARDED_BY(otherMutex_);
  std::atomic<std::int64_t> inFlight_ = 0;
  std::atomic<std::uint64_t> bodyBytes_ = 0;
  std::array<std::atomic<std::uint64_t>, 4> uploads_{};  // by events::Upload::Result
  DurationHistogram uploadDurations_{kUploadBuckets};
  std::array<std::atomic<std::uint64_t>, kAnswerStatuses.size()> answers_{};
  std::map<int, std::uint64_t> otherAnswers_ GUARDED_BY(otherMutex_);
  std::array<std::atomic<std::uint64_t>, 4> patientReads_{};  // by events::PatientRead::Result
  std::vector<std::string> shownRefusalCauses_;
  std::vector<std::atomic<std::uint64_t>> refusals_;  // by shownRefusalCauses_
  std::map<std::string, std::uint64_t, std::less<>> otherRefusals_ GUARDED_BY(otherMutex_);
};

}  // namespace ops
