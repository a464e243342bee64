/*
 * Turns the service's events into counters and histograms and writes them out as Prometheus text.
 * Values known from the start (actions, databases, statuses, refusal causes) each get a fixed
 * atomic slot found by their position in a list, so counting them takes no lock; any other value
 * goes into a map under otherMutex_. Publish picks the handler by the event's type. Text reads
 * each counter with its own load while counting may go on, so the counters of one scrape are not
 * read at a single instant. DurationHistogram keeps each bound's own count and sums them only when
 * writing.
 */
#include "ops/ServiceMetrics.h"

#include <algorithm>
#include <charconv>

#include "data/ConnectionHealth.h"
#include "ops/JournalDisplay.h"

namespace ops {

namespace {

// The shortest decimal text that reads back as exactly `value`: a bucket's bound is written as it was given
// (0.05, not 0.050000000000000003, nor 5e-04 for 0.0005), so that its le label stays the same for the same
// bound.
std::string Number(double value) {
  char text[400];  // room for any double in decimals
  // With chars_format::fixed and no precision, to_chars gives the shortest plain decimal text that
  // reads back as the value: 1 becomes "1" and 0.0025 becomes "0.0025".
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

// Writes the HELP and TYPE lines that head a metric family; the caller appends that family's
// samples right after them.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void DurationHistogram::Observe(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // lower_bound finds the first bound not below the value, so a value equal to a bound falls into
  // that bound, as le is inclusive. With kUploadBuckets, 0.05 s goes to index 0 and 0.07 s to
  // index 1 (0.1). The bounds must be ascending and at most kMaxBounds.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
  // A value above the last bound (90 s for uploads) lands in no bucket, but it still adds to
  // count_, which the +Inf line shows.
  if (bucket != bounds_.end())
    buckets_[std::size_t(bucket - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds, and a negative duration is taken as 0.
  microseconds_.fetch_add(std::uint64_t(std::max<std::int64_t>(
                              0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count())),
                          std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void DurationHistogram::AppendTo(std::string& out, std::string_view name, std::string_view labels) const {
  // The count first: a bucket counted meanwhile cannot then make a bound hold more than +Inf.
  const std::uint64_t count = count_.load();
  const std::string before =
      std::string(name) + "_bucket{" + std::string(labels) + (labels.empty() ? "" : ",");
  // Buckets hold each bound's own count, and the running sum makes each le line count everything
  // at or below its bound: own counts 2, 0, 3 are written as 2, 2, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += buckets_[i].load();
    out +=
        before + "le=\"" + Number(bounds_[i]) + "\"} " + std::to_string(std::min(cumulative, count)) + "\n";
  }
  out += before + "le=\"+Inf\"} " + std::to_string(count) + "\n";
  // _sum and _count carry the labels alone in braces, or no braces when labels is empty.
  const std::string suffix = labels.empty() ? std::string() : "{" + std::string(labels) + "}";
  // Microseconds are turned back into seconds: 1500000 is written "1.5".
  out += std::string(name) + "_sum" + suffix + " " + Number(double(microseconds_.load()) / 1e6) + "\n";
  out += std::string(name) + "_count" + suffix + " " + std::to_string(count) + "\n";
}

namespace {

// Returns the position of name in names, or names.size() when it is absent; callers test against
// the size before indexing.
std::size_t IndexOf(const std::vector<std::string>& names, std::string_view name) {
  return std::size_t(std::find(names.begin(), names.end(), name) - names.begin());
}

}  // namespace

// Each action gets one row of status counters and one request histogram, and each database one
// histogram and one error counter, in the order of actions_ and databases_, so an index found in a
// list also serves its deques. Atomics and histograms cannot be moved, so the deques grow by
// emplace_back, which leaves earlier elements in place, and refusals_ is sized once.
ServiceMetrics::ServiceMetrics(std::span<const std::string_view> actions,
                               std::span<const std::string_view> databases,
                               std::span<const std::string_view> handlerRefusalCauses)
    : actions_(actions.begin(), actions.end()),
      databases_(databases.begin(), databases.end()),
      shownRefusalCauses_(http::kRefusalCauses.begin(), http::kRefusalCauses.end()),
      refusals_(http::kRefusalCauses.size() + handlerRefusalCauses.size()) {
  for (std::size_t a = 0; a < actions_.size(); ++a) {
    requests_.emplace_back();
    requestDurations_.emplace_back(kRequestBuckets);
  }
  for (std::size_t d = 0; d < databases_.size(); ++d) {
    databaseDurations_.emplace_back(kDatabaseBuckets);
    databaseErrors_.emplace_back(0);
  }
  // Handler causes follow http::kRefusalCauses, the same order in which refusals_ was sized. A
  // cause listed twice is counted in its first slot only.
  shownRefusalCauses_.insert(shownRefusalCauses_.end(), handlerRefusalCauses.begin(),
                             handlerRefusalCauses.end());
}

// RequestBegun raises inFlight_ and RequestServed lowers it; event types with no handler here are
// ignored.
void ServiceMetrics::Publish(const events::Event& event) {
  std::visit(events::Overloaded{
                 [this](const events::RequestBegun&) { inFlight_.fetch_add(1, std::memory_order_relaxed); },
                 [this](const events::RequestServed& served) { RequestServed(served); },
                 [this](const events::Answered& answered) { Answered(answered.status); },
                 [this](const events::RequestFailed& failed) { RequestFailed(failed); },
                 [this](const events::Refused& refused) { Refused(refused.cause); },
                 [this](const events::Upload& upload) {
                   uploads_[std::size_t(upload.result)].fetch_add(1, std::memory_order_relaxed);
                   uploadDurations_.Observe(upload.elapsed);
                 },
                 [this](const events::PatientRead& read) {
                   patientReads_[std::size_t(read.result)].fetch_add(1, std::memory_order_relaxed);
                 },
                 [this](const events::DatabaseQuery& query) {
                   // A query on a connection not named at construction is not timed.
                   const std::size_t d = IndexOf(databases_, query.connection);
                   if (d < databases_.size()) databaseDurations_[d].Observe(query.elapsed);
                 },
                 [](const auto&) {}},
             event);
}

// The duration is observed for any known action, whatever its status. The count goes to a
// lock-free slot only when both action and status are known, otherwise into otherRequests_ under
// the lock: a known action answered 404 is counted under the key (action, 404).
void ServiceMetrics::RequestServed(const events::RequestServed& served) {
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  bodyBytes_.fetch_add(served.bodyBytes, std::memory_order_relaxed);
  const std::size_t a = IndexOf(actions_, served.action);
  if (a < actions_.size()) requestDurations_[a].Observe(served.elapsed);
  const auto statusAt = std::find(kStatuses.begin(), kStatuses.end(), served.status);
  if (a < actions_.size() && statusAt != kStatuses.end()) {
    requests_[a][std::size_t(statusAt - kStatuses.begin())].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rtl::MutexLock lock(otherMutex_);
  ++otherRequests_[{std::string(served.action), served.status}];
}

// The same split for the status alone: the statuses in kAnswerStatuses are counted without a lock,
// and any other status goes into otherAnswers_.
void ServiceMetrics::Answered(int status) {
  const auto known = std::find(kAnswerStatuses.begin(), kAnswerStatuses.end(), status);
  if (known != kAnswerStatuses.end()) {
    answers_[std::size_t(known - kAnswerStatuses.begin())].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rtl::MutexLock lock(otherMutex_);
  ++otherAnswers_[status];
}

void ServiceMetrics::RequestFailed(const events::RequestFailed& failed) {
  // Counted by the database its action reads.
  if (!data::IsDatabaseFailure(*failed.failure)) return;
  const std::size_t d = IndexOf(databases_, failed.database);
  if (d < databases_.size()) databaseErrors_[d].fetch_add(1, std::memory_order_relaxed);
}

void ServiceMetrics::Refused(std::string_view cause) {
  const auto known = std::find(shownRefusalCauses_.begin(), shownRefusalCauses_.end(), cause);
  if (known != shownRefusalCauses_.end()) {
    refusals_[std::size_t(known - shownRefusalCauses_.begin())].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rtl::MutexLock lock(otherMutex_);
  // otherRefusals_ compares with std::less<>, so the lookup takes the string_view as it is; a
  // string is built only the first time a cause is seen.
  auto found = otherRefusals_.find(cause);
  if (found == otherRefusals_.end()) found = otherRefusals_.emplace(std::string(cause), 0).first;
  ++found->second;
}

// Writes each family's HELP and TYPE lines, then its fixed series, then the series kept in the
// maps, so that all lines of a family stay together. Fixed series are written even while at 0.
std::string ServiceMetrics::Text(const Connections& connections) const {
  std::string out;
  Family(out, "bedsore_requests_total", "counter", "Requests answered, by action and HTTP status.");
  for (std::size_t a = 0; a < actions_.size(); ++a)
    for (std::size_t s = 0; s < kStatuses.size(); ++s)
      out += "bedsore_requests_total{action=\"" + actions_[a] + "\",status=\"" +
             std::to_string(kStatuses[s]) + "\"} " + std::to_string(requests_[a][s].load()) + "\n";
  {
    // The lock covers only the maps; the fixed slots are read without it.
    rtl::MutexLock lock(otherMutex_);
    for (const auto& [key, count] : otherRequests_)
      out += "bedsore_requests_total{action=\"" + key.first + "\",status=\"" + std::to_string(key.second) +
             "\"} " + std::to_string(count) + "\n";
  }

  Family(out, "bedsore_responses_total", "counter",
         "Answers written, by HTTP status, also those written before a request reached an action (400, 413, "
         "503).");
  for (std::size_t s = 0; s < kAnswerStatuses.size(); ++s)
    out += "bedsore_responses_total{status=\"" + std::to_string(kAnswerStatuses[s]) + "\"} " +
           std::to_string(answers_[s].load()) + "\n";
  {
    rtl::MutexLock lock(otherMutex_);
    for (const auto& [status, count] : otherAnswers_)
      out += "bedsore_responses_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(count) +
             "\n";
  }

  Family(out, "bedsore_request_duration_seconds", "histogram",
         "Time from a request's head read to its answer written, by action.");
  for (std::size_t a = 0; a < actions_.size(); ++a)
    requestDurations_[a].AppendTo(out, "bedsore_request_duration_seconds", "action=\"" + actions_[a] + "\"");

  Family(out, "bedsore_requests_in_flight", "gauge", "Requests read and not yet answered.");
  // inFlight_ is signed, and any negative value is shown as 0.
  out += "bedsore_requests_in_flight " + std::to_string(std::max<std::int64_t>(0, inFlight_.load())) + "\n";

  Family(out, "bedsore_request_body_bytes_total", "counter", "Bytes of request bodies received.");
  out += "bedsore_request_body_bytes_total " + std::to_string(bodyBytes_.load()) + "\n";

  Family(out, "bedsore_uploads_total", "counter", "Picture uploads, by result (OK, NG, failed, cut).");
  // The results are listed here, so their lines always come in this order.
  for (auto result : {events::Upload::Result::OK, events::Upload::Result::NG, events::Upload::Result::Failed,
                      events::Upload::Result::Cut})
    out += std::string("bedsore_uploads_total{result=\"") + ResultText(result) + "\"} " +
           std::to_string(uploads_[std::size_t(result)].load()) + "\n";

  Family(out, "bedsore_upload_duration_seconds", "histogram", "Time from an upload's request to its answer.");
  uploadDurations_.AppendTo(out, "bedsore_upload_duration_seconds", "");

  Family(out, "bedsore_patient_reads_total", "counter",
         "Requests for a patient record, by result (found, not-found, failed, refused).");
  for (auto result : {events::PatientRead::Result::Found, events::PatientRead::Result::NotFound,
                      events::PatientRead::Result::Failed, events::PatientRead::Result::Refused})
    out += std::string("bedsore_patient_reads_total{result=\"") + ResultText(result) + "\"} " +
           std::to_string(patientReads_[std::size_t(result)].load()) + "\n";

  Family(out, "bedsore_database_errors_total", "counter", "Requests failed by the database, by connection.");
  for (std::size_t d = 0; d < databases_.size(); ++d)
    out += "bedsore_database_errors_total{connection=\"" + databases_[d] + "\"} " +
           std::to_string(databaseErrors_[d].load()) + "\n";

  Family(out, "bedsore_database_query_duration_seconds", "histogram",
         "Time from a request's asking a database to the answer or failure, its wait for the connection "
         "included, by connection.");
  for (std::size_t d = 0; d < databases_.size(); ++d)
    databaseDurations_[d].AppendTo(out, "bedsore_database_query_duration_seconds",
                                   "connection=\"" + databases_[d] + "\"");

  Family(out, "bedsore_refusals_total", "counter",
         "Clients turned away instead of served (a connection closed at accept, a request answered 403, 413, "
         "429 or 503), by cause.");
  for (std::size_t i = 0; i < shownRefusalCauses_.size(); ++i)
    out += "bedsore_refusals_total{cause=\"" + shownRefusalCauses_[i] + "\"} " +
           std::to_string(refusals_[i].load()) + "\n";
  {
    rtl::MutexLock lock(otherMutex_);
    for (const auto& [cause, refused] : otherRefusals_)
      out += "bedsore_refusals_total{cause=\"" + cause + "\"} " + std::to_string(refused) + "\n";
  }

  Family(out, "bedsore_connections_open", "gauge", "Client connections being served.");
  // These gauges come from the caller's snapshot, not from events.
  out += "bedsore_connections_open " + std::to_string(connections.open) + "\n";
  Family(out, "bedsore_connection_threads", "gauge", "Connection threads, serving or waiting for the next.");
  out += "bedsore_connection_threads " + std::to_string(connections.threads) + "\n";
  Family(out, "bedsore_service_listening", "gauge", "1 while the client service listens.");
  out += std::string("bedsore_service_listening ") + (connections.listening ? "1" : "0") + "\n";

  Family(
      out, "bedsore_body_memory_bytes", "gauge",
      "Memory for request bodies and their pictures' decoding: its size (limit) and what is taken (in_use).");
  out += "bedsore_body_memory_bytes{state=\"limit\"} " + std::to_string(connections.bodyMemory) + "\n";
  out += "bedsore_body_memory_bytes{state=\"in_use\"} " + std::to_string(connections.bodyMemoryInUse) + "\n";
  Family(out, "bedsore_body_memory_waiting", "gauge", "Requests waiting for memory for their body.");
  out += "bedsore_body_memory_waiting " + std::to_string(connections.bodyMemoryWaiting) + "\n";
  Family(out, "bedsore_body_memory_waits_total", "counter",
         "Requests that had to wait for memory for their body (those still without it after the time-out are "
         "refused: bedsore_refusals_total{cause=\"memory\"}).");
  out += "bedsore_body_memory_waits_total " + std::to_string(connections.bodyMemoryWaits) + "\n";

  Family(out, "bedsore_build_info", "gauge", "1, labelled with the program's version.");
  // BEDSORE_VERSION is joined to the neighbouring literals at compile time, so it has to expand to
  // a string literal.
  out += "bedsore_build_info{version=\"" BEDSORE_VERSION "\"} 1\n";
  return out;
}

}  // namespace ops
