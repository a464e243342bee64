// Path and query-field decoding: a path is never refused and always comes out as UTF-8; a query field either
// fails with a conversion error or comes out as UTF-8; the request's "Request" field agrees with decoding the
// fields one by one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/Request.h"
#include "http/UrlDecoding.h"
#include "rtl/Exception.h"
#include "rtl/Utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (!rtl::IsValidUtf8(http::DecodePath(text))) std::abort();

  bool fieldDecodes = true;
  try {
    const std::string field = http::DecodeQueryField(text);
    if (!rtl::IsValidUtf8(field)) std::abort();
    if (field.size() > text.size()) std::abort();
  } catch (const rtl::EConvertError&) {
    fieldDecodes = false;
  }

  // The same text as the whole query of a target.
  const std::string method = "GET";
  const std::string target = "/PatientInfo?" + std::string(text);
  http::Request request(method, target, {});
  if (!rtl::IsValidUtf8(request.PathInfo())) std::abort();
  try {
    const std::string value = request.QueryField("Request");
    if (!rtl::IsValidUtf8(value)) std::abort();
    if (text.find('&') == std::string_view::npos && !fieldDecodes) std::abort();
  } catch (const rtl::EConvertError&) {
    if (text.find('&') == std::string_view::npos && fieldDecodes) std::abort();
  }
  return 0;
}
