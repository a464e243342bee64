/*
 * Keeps the service's counters in atomics and renders them in Prometheus text. Requests whose
 * action and status are both in kActions and kStatuses, and refusals whose cause is in
 * kRefusalCauses, land in fixed atomic slots. Any other combination goes into a map under
 * FOtherMutex, so only unexpected values take a lock. Text reads each counter on its own without a
 * common lock, so a scrape during traffic can mix moments, which is why some values are clamped.
 */
#include "host/ServiceMetrics.h"

#include <algorithm>
#include <cstdio>

#include "host/JournalDisplay.h"

namespace host {

namespace {

std::string Number(double value) {
  char text[32];
  // %.17g gives enough digits to read back the same double while round bounds stay short: 1 prints
  // as 1, 2.5 as 2.5.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void ServiceMetrics::RequestBegun() {
  FInFlight.fetch_add(1, std::memory_order_relaxed);
}

void ServiceMetrics::RequestEnded(std::string_view action, int status, std::size_t bodyBytes) {
  FInFlight.fetch_sub(1, std::memory_order_relaxed);
  FBodyBytes.fetch_add(bodyBytes, std::memory_order_relaxed);
  // Both the action and the status must be found for the lock-free path; for example PatientInfo
  // with 200 goes to FRequests[2][0].
  const auto actionAt = std::find(kActions.begin(), kActions.end(), action);
  const auto statusAt = std::find(kStatuses.begin(), kStatuses.end(), status);
  if (actionAt != kActions.end() && statusAt != kStatuses.end()) {
    FRequests[std::size_t(actionAt - kActions.begin())][std::size_t(statusAt - kStatuses.begin())].fetch_add(
        1, std::memory_order_relaxed);
    return;
  }
  // Anything else, such as a 404 or an action outside kActions, is counted by its (action, status)
  // pair in the map under the lock.
  std::lock_guard lock(FOtherMutex);
  ++FOtherRequests[{std::string(action), status}];
}

// Any action other than the three named below, including one outside kActions, counts against the
// BedSore connection.
void ServiceMetrics::DatabaseFailed(std::string_view action) {
  // The lists come from the wound database's connection, the patient record from the patient database's.
  if (action == "PatientInfo")
    FPatientDBErrors.fetch_add(1, std::memory_order_relaxed);
  else if (action != "ReverseString" && action != "PictureTransfer")
    FBedSoreErrors.fetch_add(1, std::memory_order_relaxed);
}

void ServiceMetrics::Refused(std::string_view cause) {
  const auto known = std::find(kRefusalCauses.begin(), kRefusalCauses.end(), cause);
  if (known != kRefusalCauses.end()) {
    FRefusals[std::size_t(known - kRefusalCauses.begin())].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(FOtherMutex);
  auto found = FOtherRefusals.find(cause);
  // Looking up with the string_view first (std::less<> allows it) means a std::string is built
  // only for a cause seen for the first time.
  if (found == FOtherRefusals.end()) found = FOtherRefusals.emplace(std::string(cause), 0).first;
  ++found->second;
}

void ServiceMetrics::UploadFinished(const data::UploadRecord& upload) {
  FUploads[std::size_t(upload.result)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(upload.elapsed).count();
  // Buckets are cumulative: a 0.3 second upload adds 1 to the 0.5 through 60 buckets but not to
  // 0.05, 0.1 or 0.25; one over 60 seconds adds to none and shows only in +Inf.
  for (std::size_t i = 0; i < kUploadBuckets.size(); ++i)
    if (seconds <= kUploadBuckets[i]) FUploadBuckets[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept as whole microseconds in an integer atomic and turned back into seconds by
  // Text.
  FUploadMicroseconds.fetch_add(std::uint64_t(std::chrono::microseconds(upload.elapsed).count()),
                                std::memory_order_relaxed);
}

void ServiceMetrics::PatientReadFinished(const data::PatientReadRecord& read) {
  FPatientReads[std::size_t(read.result)].fetch_add(1, std::memory_order_relaxed);
}

std::string ServiceMetrics::Text(const Connections& connections) const {
  std::string out;
  Family(out, "bedsore_requests_total", "counter", "Requests answered, by action and HTTP status.");
  for (std::size_t a = 0; a < kActions.size(); ++a)
    for (std::size_t s = 0; s < kStatuses.size(); ++s)
      out += "bedsore_requests_total{action=\"" + std::string(kActions[a]) + "\",status=\"" +
             std::to_string(kStatuses[s]) + "\"} " + std::to_string(FRequests[a][s].load()) + "\n";
  {
    std::lock_guard lock(FOtherMutex);
    for (const auto& [key, count] : FOtherRequests)
      out += "bedsore_requests_total{action=\"" + key.first + "\",status=\"" + std::to_string(key.second) +
             "\"} " + std::to_string(count) + "\n";
  }

  Family(out, "bedsore_requests_in_flight", "gauge", "Requests read and not yet answered.");
  // A reading below 0 is shown as 0.
  out += "bedsore_requests_in_flight " + std::to_string(std::max<std::int64_t>(0, FInFlight.load())) + "\n";

  Family(out, "bedsore_request_body_bytes_total", "counter", "Bytes of request bodies received.");
  out += "bedsore_request_body_bytes_total " + std::to_string(FBodyBytes.load()) + "\n";

  Family(out, "bedsore_uploads_total", "counter", "Picture uploads, by result (OK, NG, failed).");
  for (auto result :
       {data::UploadRecord::Result::OK, data::UploadRecord::Result::NG, data::UploadRecord::Result::Failed})
    out += std::string("bedsore_uploads_total{result=\"") + ResultText(result) + "\"} " +
           std::to_string(FUploads[std::size_t(result)].load()) + "\n";

  Family(out, "bedsore_upload_duration_seconds", "histogram", "Time from an upload's request to its answer.");
  std::uint64_t count = 0;
  // The sum of the upload results serves as +Inf and _count alike, so the two always agree.
  for (const auto& uploads : FUploads) count += uploads.load();
  // Each bucket is capped at that count because UploadFinished adds the result before the buckets,
  // so an upload landing between the two reads could otherwise push a bucket above +Inf.
  for (std::size_t i = 0; i < kUploadBuckets.size(); ++i)
    out += "bedsore_upload_duration_seconds_bucket{le=\"" + Number(kUploadBuckets[i]) + "\"} " +
           std::to_string(std::min(FUploadBuckets[i].load(), count)) + "\n";
  out += "bedsore_upload_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(count) + "\n";
  // Microseconds divided by 1e6: 1500000 becomes 1.5 seconds.
  out += "bedsore_upload_duration_seconds_sum " + Number(double(FUploadMicroseconds.load()) / 1e6) + "\n";
  out += "bedsore_upload_duration_seconds_count " + std::to_string(count) + "\n";

  Family(out, "bedsore_patient_reads_total", "counter",
         "Requests for a patient record, by result (found, not-found, failed, refused).");
  for (auto result : {data::PatientReadRecord::Result::Found, data::PatientReadRecord::Result::NotFound,
                      data::PatientReadRecord::Result::Failed, data::PatientReadRecord::Result::Refused})
    out += std::string("bedsore_patient_reads_total{result=\"") + ResultText(result) + "\"} " +
           std::to_string(FPatientReads[std::size_t(result)].load()) + "\n";

  Family(out, "bedsore_database_errors_total", "counter", "Requests failed by the database, by connection.");
  out +=
      "bedsore_database_errors_total{connection=\"BedSore\"} " + std::to_string(FBedSoreErrors.load()) + "\n";
  out += "bedsore_database_errors_total{connection=\"PatientDB\"} " +
         std::to_string(FPatientDBErrors.load()) + "\n";

  Family(out, "bedsore_refusals_total", "counter",
         "Clients turned away instead of served (a connection closed at accept, a request answered 403, 413, "
         "429 or 503), by cause.");
  for (std::size_t i = 0; i < kRefusalCauses.size(); ++i)
    out += "bedsore_refusals_total{cause=\"" + std::string(kRefusalCauses[i]) + "\"} " +
           std::to_string(FRefusals[i].load()) + "\n";
  {
    std::lock_guard lock(FOtherMutex);
    // Causes outside the fixed list follow in the map's sorted order, read under the same lock
    // that guards their counting.
    for (const auto& [cause, refused] : FOtherRefusals)
      out += "bedsore_refusals_total{cause=\"" + cause + "\"} " + std::to_string(refused) + "\n";
  }

  Family(out, "bedsore_connections_open", "gauge", "Client connections being served.");
  out += "bedsore_connections_open " + std::to_string(connections.open) + "\n";
  Family(out, "bedsore_connection_threads", "gauge", "Connection threads, serving or waiting for the next.");
  out += "bedsore_connection_threads " + std::to_string(connections.threads) + "\n";
  Family(out, "bedsore_service_listening", "gauge", "1 while the client service listens.");
  out += std::string("bedsore_service_listening ") + (connections.listening ? "1" : "0") + "\n";
  return out;
}

}  // namespace host
