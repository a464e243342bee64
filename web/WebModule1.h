#pragma once

#include <memory>
#include <string_view>

#include "http/WebModule.h"

namespace web {

// The web module: the action table and its handlers. One instance serves one request at a time.
class TWebModule1 : public http::WebModule {
 public:
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override;

  void OnReverseString(const http::WebRequest& request, http::WebResponse& response);
  // BEGIN handlers
  void OnWardKubunList(const http::WebRequest& request, http::WebResponse& response);
  void OnPatientInfo(const http::WebRequest& request, http::WebResponse& response);
  void OnBedsoreBunruiList(const http::WebRequest& request, http::WebResponse& response);
  void OnBedsoreKubunList(const http::WebRequest& request, http::WebResponse& response);
  void OnPictureTransfer(const http::WebRequest& request, http::WebResponse& response);
  // END handlers
};

// The name of the action that serves a request with this method and decoded path ("PatientInfo"); the
// default action's for any other.
std::string_view ActionName(std::string_view method, std::string_view path);

// The module class the service makes its instances from.
std::unique_ptr<http::WebModule> NewWebModule1();

// Every handler starts by setting this content type; it stays for every answer.
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

}  // namespace web
