/*
 * Builds the handler's view of a request: the path is decoded on construction, the query fields
 * are decoded together on first use and cached, and the body is checked as UTF-8 only when it is
 * asked for as text.
 */
#include "http/Request.h"

#include "http/UrlDecoding.h"
#include "rtl/AsciiText.h"
#include "rtl/Exception.h"
#include "rtl/Utf.h"

namespace http {

Request::Request(const std::string& method, std::string_view target, std::span<char> body, std::string client,
                 std::chrono::steady_clock::time_point arrival)
    : method_(method), body_(body), client_(std::move(client)), arrival_(arrival) {
  std::size_t question = target.find('?');
  path_ = DecodePath(target.substr(0, question));
  // The query is kept as a view into `target` and starts after the first '?'; without one it stays
  // empty and yields no fields.
  if (question != std::string_view::npos) query_ = target.substr(question + 1);
}

const std::vector<std::string>& Request::DecodedFields() const {
  if (!fields_) {
    // Every field is read, so one that cannot be decoded fails the request whichever field is asked for.
    std::vector<std::string> fields;
    if (!query_.empty()) {
      std::size_t start = 0;
      for (;;) {
        std::size_t end = query_.find('&', start);
        // Empty fields are kept: "a=1&&b" yields "a=1", "", and "b".
        fields.push_back(DecodeQueryField(query_.substr(start, end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
    // The cache is set only after every field has decoded, so a decoding that throws leaves it
    // unset and each later call throws again.
    fields_ = std::move(fields);
  }
  return *fields_;
}

std::string Request::QueryField(std::string_view name) const {
  for (const std::string& field : DecodedFields()) {
    // The first field whose name matches, ignoring ASCII case, wins: "Id=7" answers "id" with "7".
    // A missing field and an empty value both give an empty string.
    std::size_t equals = field.find('=');
    // A field without "=" has no name.
    if (equals != std::string::npos &&
        rtl::EqualsIgnoringAsciiCase(std::string_view(field).substr(0, equals), name))
      return field.substr(equals + 1);
  }
  return {};
}

void WebRequest::CheckContentIsUtf8() const {
  if (!rtl::IsValidUtf8(RawContent())) throw rtl::EConvertError("要求の本文が正しい UTF-8 ではありません");
}

std::string Request::Content() const {
  // A body that is not valid UTF-8 throws before any copy is made.
  CheckContentIsUtf8();
  return std::string(RawContent());
}

}  // namespace http
