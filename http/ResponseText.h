#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// The Date header's text, made again only when the second changes. One per connection thread, so the
// text costs neither a lock nor an allocation per request.
class DateText {
 public:
  // RFC 1123 in GMT with English names: "Tue, 15 Dec 2026 06:05:37 GMT".
  std::string_view Now();

 private:
  std::time_t second_ = -1;
  char text_[32] = {};
  std::size_t length_ = 0;
};

std::string_view ReasonPhrase(int status);

// The status line and the four header lines (Connection, Content-Type, Content-Length, Date) and the empty
// line. An empty content type leaves the Content-Type line out.
void AppendResponseHead(std::string& out, int status, std::string_view contentType, std::size_t contentLength,
                        std::string_view date);

// Appends `text` with &, <, >, " and ' written as character references, for text inside HTML.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// The body of a failed request: the failure's message and the decoded path, both HTML-escaped since they are
// outside input written into HTML.
std::string ErrorPage(std::string_view message, std::string_view path);

}  // namespace http
