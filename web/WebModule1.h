#pragma once

#include <memory>
#include <string_view>

#include "http/WebModule.h"

namespace web {

// The web module: finds the action for a request in the action table and runs its handler. One instance
// serves one request at a time.
class TWebModule1 : public http::WebModule {
 public:
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override;
};

// The name of the action that serves a request with this method and decoded path ("PatientInfo"); the
// default action's for any other.
std::string_view ActionName(std::string_view method, std::string_view path);

// The module class the service makes its instances from.
std::unique_ptr<http::WebModule> NewWebModule1();

// The content type of every answer, set before the handler runs: a failure's page has it too.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// The cause a client turned away for reading too many patient records (429) is counted and journalled under.
inline constexpr std::string_view kPatientReadsRefusal = "patient-reads";

// The content type of a refusal's short text.
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

}  // namespace web
