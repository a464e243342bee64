#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "data/Display.h"
#include "http/RefusalCauses.h"
#include "web/WebModule1.h"

namespace host {

// Counters of the client service for Prometheus: requests by action and status, uploads by result and their
// durations, patient-record reads by result, request body bytes, database failures by connection, requests in
// flight. Counting is lock-free for the usual statuses, so that it costs a request next to nothing. Uploads
// and patient-record reads are told to it as to a display.
class ServiceMetrics : public data::Display {
 public:
  // Upper bounds of the upload duration histogram, in seconds.
  static constexpr std::array<double, 10> kUploadBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

  void SetLabel(data::DisplayLabel, const std::string&) override {}
  void ShowPicture(data::DisplayPicture) override {}
  void ShowMessage(const std::string&) override {}
  void UploadFinished(const data::UploadRecord& upload) override;
  void PatientReadFinished(const data::PatientReadRecord& read) override;

  void RequestBegun();
  void RequestEnded(std::string_view action, int status, std::size_t bodyBytes);
  // A request of `action` failed in the database its action reads.
  void DatabaseFailed(std::string_view action);
  // A client was turned away for `cause`.
  void Refused(std::string_view cause);

  // The causes of refusals that are shown from the start, at 0 until one happens, so that a dashboard or an
  // alert finds each of them: the service's own and its handlers'. Others are counted as they come.
  static constexpr std::array<std::string_view, http::kRefusalCauses.size() + 1> kRefusalCauses = [] {
    std::array<std::string_view, http::kRefusalCauses.size() + 1> causes{};
    for (std::size_t i = 0; i < http::kRefusalCauses.size(); ++i) causes[i] = http::kRefusalCauses[i];
    causes.back() = web::kPatientReadsRefusal;
    return causes;
  }();

  // What the connection threads say at the moment of asking.
  struct Connections {
    std::size_t open = 0;
    std::size_t threads = 0;
    bool listening = false;
  };
  // The metrics in Prometheus's text format (version 0.0.4).
  std::string Text(const Connections& connections) const;

 private:
  static constexpr std::array<std::string_view, 6> kActions = {"ReverseString",    "WardKubunList",
                                                               "PatientInfo",      "BedsoreBunruiList",
                                                               "BedsoreKubunList", "PictureTransfer"};
  static constexpr std::array<int, 2> kStatuses = {200, 500};

  std::array<std::array<std::atomic<std::uint64_t>, kStatuses.size()>, kActions.size()> FRequests{};
  mutable std::mutex FOtherMutex;
  std::map<std::pair<std::string, int>, std::uint64_t> FOtherRequests;  // an action or status not above
  std::atomic<std::int64_t> FInFlight = 0;
  std::atomic<std::uint64_t> FBodyBytes = 0;
  std::array<std::atomic<std::uint64_t>, 3> FUploads{};  // by data::UploadRecord::Result
  std::array<std::atomic<std::uint64_t>, kUploadBuckets.size()> FUploadBuckets{};
  std::atomic<std::uint64_t> FUploadMicroseconds = 0;
  std::array<std::atomic<std::uint64_t>, 4> FPatientReads{};  // by data::PatientReadRecord::Result
  std::atomic<std::uint64_t> FBedSoreErrors = 0, FPatientDBErrors = 0;
  std::array<std::atomic<std::uint64_t>, kRefusalCauses.size()> FRefusals{};
  std::map<std::string, std::uint64_t, std::less<>> FOtherRefusals;  // under FOtherMutex
};

}  // namespace host
