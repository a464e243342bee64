/*
 * Answers the data requests by asking the process's data module for a list or a patient record and
 * appending it as JSON text to the response. Each handler sets the JSON content type first. The
 * three list handlers wrap the module's document as {"Result": ...}, while the patient handler
 * writes the document as the module returns it. When the module is absent, DataModule throws
 * before any content is written.
 */
#include <rapidjson/document.h>

#include "data/DataModule_PG.h"
#include "rtl/Exception.h"
#include "rtl/IntegerOr0.h"
#include "rtl/JsonText.h"
#include "web/WebModule1.h"

namespace web {

namespace {

// Writes {"Result": value} as the response body.
void AnswerResult(rapidjson::Document value, http::WebResponse& response) {
  rapidjson::Document envelope(rapidjson::kObjectType);
  // Move hands the value's contents to the envelope without copying them, which leaves value null.
  envelope.AddMember("Result", value.Move(), envelope.GetAllocator());
  rtl::AppendJsonText(envelope, response.Content);
}

// The process's data module; a request that arrives without one fails.
data::T_DataModule_PG& DataModule() {
  if (!data::DataModule_PG) throw rtl::Exception("the data module is not available");
  return *data::DataModule_PG;
}

}  // namespace

void TWebModule1::OnWardKubunList(const http::WebRequest&, http::WebResponse& response) {
  response.ContentType = kJsonContentType;
  AnswerResult(DataModule().GetWardKubunList(), response);
}

void TWebModule1::OnPatientInfo(const http::WebRequest& request, http::WebResponse& response) {
  response.ContentType = kJsonContentType;
  const std::int32_t patientId = rtl::IntegerOr0(request.QueryField("Request"));
  rtl::AppendJsonText(DataModule().GetPatientInfo(patientId), response.Content);
}

void TWebModule1::OnBedsoreBunruiList(const http::WebRequest&, http::WebResponse& response) {
  response.ContentType = kJsonContentType;
  AnswerResult(DataModule().GetBedsoreBunruiList(), response);
}

void TWebModule1::OnBedsoreKubunList(const http::WebRequest& request, http::WebResponse& response) {
  response.ContentType = kJsonContentType;
  // The group number that selects the Kubun list comes from the Request query field.
  const std::int32_t group = rtl::IntegerOr0(request.QueryField("Request"));
  AnswerResult(DataModule().GetBedsoreKubunList(group), response);
}

}  // namespace web
