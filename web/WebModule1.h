#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "http/WebModule.h"

namespace web {

// The web module: finds the action for a request in the action table and runs its handler. One instance
// serves one request at a time.
class TWebModule1 : public http::WebModule {
 public:
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override;
};

// The names of the actions ("PatientInfo", ...), which the service's accounts count requests under.
std::span<const std::string_view> ActionNames();

// The module class the service makes its instances from.
std::unique_ptr<http::WebModule> NewWebModule1();

// The content type of every action's answers.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The cause a client turned away for reading too many patient records (429) is counted and journalled under.
inline constexpr std::string_view kPatientReadsRefusal = "patient-reads";
// Every cause the actions turn a client away for, for the metrics to show from the start.
inline constexpr std::array<std::string_view, 1> kRefusalCauses = {kPatientReadsRefusal};

// The content type of a refusal's short text.
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

}  // namespace web
