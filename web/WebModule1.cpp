#include "web/WebModule1.h"

#include <rapidjson/document.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "data/ConnectionHealth.h"
#include "data/DataModule_PG.h"
#include "rtl/AsciiText.h"
#include "rtl/Exception.h"
#include "rtl/IntegerOr0.h"
#include "rtl/JsonText.h"
#include "rtl/Utf.h"
#include "web/UploadBody.h"

namespace web {

namespace {

using Handler = void (*)(const http::WebRequest&, http::WebResponse&);

// The process's data module; a request that arrives without one fails.
data::T_DataModule_PG& DataModule() {
  if (!data::DataModule_PG) throw rtl::Exception("the data module is not available");
  return *data::DataModule_PG;
}

// Writes {"Result": value} as the response body.
void AnswerResult(rapidjson::Document value, http::WebResponse& response) {
  rapidjson::Document envelope(rapidjson::kObjectType);
  envelope.AddMember("Result", value.Move(), envelope.GetAllocator());
  rtl::AppendJsonText(envelope, response.Content);
}

// Publishes how a read of a patient record ended, when the handler returns or fails: the record's result
// stays "failed" unless the handler sets another.
class PatientReadReport {
 public:
  explicit PatientReadReport(const http::WebRequest& request) { record.client = request.RemoteAddress(); }
  ~PatientReadReport() {
    record.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_);
    if (data::DataModule_PG) data::DataModule_PG->Events().Publish(record);
  }
  PatientReadReport(const PatientReadReport&) = delete;
  PatientReadReport& operator=(const PatientReadReport&) = delete;

  events::PatientRead record;

 private:
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

void OnReverseString(const http::WebRequest& request, http::WebResponse& response) {
  std::u16string units = rtl::Utf8ToUtf16(request.QueryField("Request"));
  std::u16string reversed(units.rbegin(), units.rend());
  std::string text = rtl::Utf16ToUtf8(reversed);

  rapidjson::Document envelope(rapidjson::kObjectType);
  envelope.AddMember("Result",
                     rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), envelope.GetAllocator()),
                     envelope.GetAllocator());
  rtl::AppendJsonText(envelope, response.Content);
}

// The database operations are given the request's arrival: its wait for the database counts from then.
void OnWardKubunList(const http::WebRequest& request, http::WebResponse& response) {
  AnswerResult(DataModule().GetWardKubunList(request.Arrival()), response);
}

void OnPatientInfo(const http::WebRequest& request, http::WebResponse& response) {
  PatientReadReport report(request);
  const std::int32_t patientId = report.record.patientId = rtl::IntegerOr0(request.QueryField("Request"));
  data::T_DataModule_PG& module = DataModule();
  if (const auto refusal = module.PatientReadRefusal(report.record.client, patientId)) {
    report.record.result = events::PatientRead::Result::Refused;
    report.record.repeatedRefusal = !refusal->first;
    const auto seconds = refusal->retryAfter.count();
    response.StatusCode = 429;
    response.RetryAfterSeconds = int(seconds);
    response.Refusal = kPatientReadsRefusal;
    response.ContentType = kPlainTextContentType;
    response.Content = "患者情報の参照が多すぎます (1 分間に " +
                       std::to_string(module.PatientReadsPerMinute()) + " 人まで)。" +
                       std::to_string(seconds) + " 秒後に再度お試しください。";
    return;
  }
  rtl::AppendJsonText(module.GetPatientInfo(patientId, report.record, request.Arrival()), response.Content);
}

void OnBedsoreBunruiList(const http::WebRequest& request, http::WebResponse& response) {
  AnswerResult(DataModule().GetBedsoreBunruiList(request.Arrival()), response);
}

void OnBedsoreKubunList(const http::WebRequest& request, http::WebResponse& response) {
  const std::int32_t group = rtl::IntegerOr0(request.QueryField("Request"));
  AnswerResult(DataModule().GetBedsoreKubunList(group, request.Arrival()), response);
}

// One upload's audit line, told once the fate of its answer is known: when the answer has been written, as
// what the handler made of the upload if all of it went to the client and as cut otherwise; as cut too when
// the response goes without an answer written. Until then the upload is one of the data module's uploads in
// progress, which the end of the process tells as cut should it come first.
class UploadReport {
 public:
  UploadReport(data::T_DataModule_PG& module, const http::WebRequest& request) : uploads_(module.Uploads()) {
    record.client = request.RemoteAddress();
    uploads_.Begun(record);
  }
  ~UploadReport() {
    if (!told_) Answered(false);
  }
  UploadReport(const UploadReport&) = delete;
  UploadReport& operator=(const UploadReport&) = delete;

  void Answered(bool whole) {
    told_ = true;
    if (!whole) record.result = events::Upload::Result::Cut;
    record.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_);
    uploads_.Ended(record);
  }

  events::Upload record;  // a failure leaves the result "failed"

 private:
  data::UploadsInProgress& uploads_;
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  bool told_ = false;
};

void OnPictureTransfer(const http::WebRequest& request, http::WebResponse& response) {
  data::T_DataModule_PG& module = DataModule();
  // Kept by the response until its answer has been written.
  const auto report = std::make_shared<UploadReport>(module, request);
  // The response is there when its answer is told, and a failure's incident number is known by then.
  response.AfterAnswer = [report, &response](bool whole) {
    report->record.incident = response.Incident;
    report->Answered(whole);
  };
  rapidjson::Document document = ParseUploadBody(request);
  const bool filed = module.PictureTransfer(document["Request"], report->record);
  report->record.result = filed ? events::Upload::Result::OK : events::Upload::Result::NG;
  response.Content = filed ? "OK" : "NG";
}

constexpr std::string_view kWoundDatabase = data::kBedsoreConnectionName;
constexpr std::string_view kPatientDatabase = data::kPatientConnectionName;

struct Action {
  std::string_view name;
  std::string_view path;
  std::optional<std::string_view> method;  // empty: any method
  bool isDefault;
  Handler handler;
  // Of every answer, set before the handler runs: a failure's page has it too.
  std::string_view contentType;
  std::string_view database;  // the database it reads, "" for none
};

// Tried in this order; the first match handles the request, the default action the rest.
constexpr std::array kActions{
    Action{"ReverseString", "/ReverseString", "GET", true, &OnReverseString, kJsonContentType, ""},
    Action{"WardKubunList", "/WardKubunList", "GET", false, &OnWardKubunList, kJsonContentType,
           kWoundDatabase},
    Action{"PatientInfo", "/PatientInfo", "GET", false, &OnPatientInfo, kJsonContentType, kPatientDatabase},
    Action{"BedsoreBunruiList", "/BedsoreBunruiList", "GET", false, &OnBedsoreBunruiList, kJsonContentType,
           kWoundDatabase},
    Action{"BedsoreKubunList", "/BedsoreKubunList", "GET", false, &OnBedsoreKubunList, kJsonContentType,
           kWoundDatabase},
    Action{"PictureTransfer", "/PictureTransfer", std::nullopt, false, &OnPictureTransfer, kJsonContentType,
           ""},
};

constexpr std::array kActionNames = [] {
  std::array<std::string_view, kActions.size()> names;
  for (std::size_t i = 0; i < kActions.size(); ++i) names[i] = kActions[i].name;
  return names;
}();

bool PathMatches(std::string_view actionPath, std::string_view requestPath) {
  // "/" and the empty path are the same.
  if (requestPath.empty()) requestPath = "/";
  return rtl::EqualsIgnoringAsciiCase(actionPath, requestPath);
}

const Action& ActionFor(std::string_view method, std::string_view path) {
  for (const Action& action : kActions)
    if ((!action.method || *action.method == method) && PathMatches(action.path, path)) return action;
  const Action* fallback = &kActions.front();
  for (const Action& action : kActions)
    if (action.isDefault) fallback = &action;
  return *fallback;
}

}  // namespace

void TWebModule1::HandleRequest(const http::WebRequest& request, http::WebResponse& response) {
  const Action& action = ActionFor(request.Method(), request.PathInfo());
  response.Action = action.name;
  response.Database = action.database;
  response.ContentType = action.contentType;
  action.handler(request, response);
}

std::span<const std::string_view> ActionNames() {
  return kActionNames;
}

std::unique_ptr<http::WebModule> NewWebModule1() {
  return std::make_unique<TWebModule1>();
}

}  // namespace web
