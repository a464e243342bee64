#include <rapidjson/document.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "data/DataModule_PG.h"
#include "rtl/Exception.h"
#include "rtl/Utf.h"
#include "web/WebModule1.h"

namespace web {

namespace {

// Tells the data module's display how the upload ended, when the handler returns or fails.
class UploadReport {
 public:
  explicit UploadReport(const http::WebRequest& request) { record.client = request.RemoteAddress(); }
  ~UploadReport() {
    record.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_);
    if (data::DataModule_PG) data::DataModule_PG->display().UploadFinished(record);
  }
  UploadReport(const UploadReport&) = delete;
  UploadReport& operator=(const UploadReport&) = delete;

  data::UploadRecord record;  // a failure leaves the result "failed"

 private:
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
};

}  // namespace

void TWebModule1::OnPictureTransfer(const http::WebRequest& request, http::WebResponse& response) {
  response.ContentType = kJsonContentType;
  UploadReport report(request);
  // The body is parsed where it lies, and the picture's Base64 text in it is later decoded over itself:
  // megabytes are never copied. It is checked as the request's text would be (which raises the failure,
  // with its message).
  const std::span<char> body = request.ContentInPlace();
  const std::string_view text(body.data(), body.size());
  if (!rtl::IsValidUtf8(text)) (void)request.Content();
  rapidjson::Document document;
  // In-place parsing ends at a NUL character, which JSON text never holds: what follows it must not be lost.
  const bool holdsNul = text.find('\0') != std::string_view::npos;
  // Iterative parsing: a deeply nested body must not exhaust a connection thread's small stack.
  // Numbers are read with the library's normal precision: its full-precision reading (RapidJSON 1.1.0)
  // indexes its table of powers of ten out of bounds for numbers with many digits far from 1 (one upload
  // could crash the process). A number's text has 15 significant digits, so the last bit of a double does not
  // show.
  if (!holdsNul) document.ParseInsitu<rapidjson::kParseIterativeFlag>(body.data());
  if (holdsNul || document.HasParseError())
    throw rtl::EConvertError("要求の本文が JSON テキストではありません");
  if (!document.IsObject()) throw rtl::EConvertError("要求の本文が JSON オブジェクトではありません");
  const auto transfer = document.FindMember("Request");
  if (transfer == document.MemberEnd() || !transfer->value.IsObject())
    throw rtl::EConvertError("\"Request\" の値が JSON オブジェクトではありません");

  if (!data::DataModule_PG) throw rtl::Exception("the data module is not available");
  const bool filed = data::DataModule_PG->PictureTransfer(transfer->value, report.record);
  report.record.result = filed ? data::UploadRecord::Result::OK : data::UploadRecord::Result::NG;
  response.Content = filed ? "OK" : "NG";
}

}  // namespace web
