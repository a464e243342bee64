#include "web/WebModule1.h"

#include <rapidjson/document.h>

#include <array>
#include <optional>
#include <string>

#include "rtl/AsciiText.h"
#include "rtl/JsonText.h"
#include "rtl/Utf.h"

namespace web {

namespace {

struct Action {
  std::string_view name;
  std::string_view path;
  std::optional<std::string_view> method;  // empty: any method
  bool isDefault;
  void (TWebModule1::*handler)(const http::WebRequest&, http::WebResponse&);
};

// Tried in this order; the first match handles the request, the default action the rest.
constexpr std::array kActions{
    Action{"ReverseString", "/ReverseString", "GET", true, &TWebModule1::OnReverseString},
    // BEGIN action rows
    Action{"WardKubunList", "/WardKubunList", "GET", false, &TWebModule1::OnWardKubunList},
    Action{"PatientInfo", "/PatientInfo", "GET", false, &TWebModule1::OnPatientInfo},
    Action{"BedsoreBunruiList", "/BedsoreBunruiList", "GET", false, &TWebModule1::OnBedsoreBunruiList},
    Action{"BedsoreKubunList", "/BedsoreKubunList", "GET", false, &TWebModule1::OnBedsoreKubunList},
    Action{"PictureTransfer", "/PictureTransfer", std::nullopt, false, &TWebModule1::OnPictureTransfer},
    // END action rows
};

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
  (this->*ActionFor(request.Method(), request.PathInfo()).handler)(request, response);
}

std::string_view ActionName(std::string_view method, std::string_view path) {
  return ActionFor(method, path).name;
}

void TWebModule1::OnReverseString(const http::WebRequest& request, http::WebResponse& response) {
  response.ContentType = kJsonContentType;
  std::u16string units = rtl::Utf8ToUtf16(request.QueryField("Request"));
  std::u16string reversed(units.rbegin(), units.rend());
  std::string text = rtl::Utf16ToUtf8(reversed);

  rapidjson::Document envelope(rapidjson::kObjectType);
  envelope.AddMember("Result",
                     rapidjson::Value(text.data(), rapidjson::SizeType(text.size()), envelope.GetAllocator()),
                     envelope.GetAllocator());
  rtl::AppendJsonText(envelope, response.Content);
}

std::unique_ptr<http::WebModule> NewWebModule1() {
  return std::make_unique<TWebModule1>();
}

}  // namespace web
