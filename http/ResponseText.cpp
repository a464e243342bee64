/*
 * Builds the text of HTTP responses: the status line with its reason phrase and fixed header
 * lines, a Date value rebuilt at most once a second, and an HTML error page. AppendResponseHead
 * takes its date from the caller's DateText, and ErrorPage fills the template's two placeholders
 * with text passed through ReplaceInvalidUtf8 and then AppendHtmlEscaped.
 */
#include "http/ResponseText.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "http/Utf8Repair.h"

namespace http {

namespace {

// "%0:s" takes the message and "%1:s" the path, "%%" gives one '%' (so width="100%%" comes out as
// 100%), and every other byte is copied as it is.
constexpr std::string_view kErrorPageTemplate =
    "<html><body><h1>Internal Application Error / 内部アプリケーションエラー</h1>\r\n"
    "<p>%0:s\r\n<p><hr width=\"100%%\"><i>%1:s</i></body></html>";

}  // namespace

// Works byte by byte, so multi-byte UTF-8 sequences pass through unchanged: none of their bytes
// equals one of the five ASCII characters replaced.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// second_ starts at -1, so the first call always formats; later calls in the same second return
// the cached text. The view points into this object and its text changes once a later second is
// formatted.
std::string_view DateText::Now() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != second_) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc;
    ::gmtime_r(&now.tv_sec, &utc);
    // A four-digit year gives 29 characters, which fits text_ with its NUL; a negative result from
    // snprintf leaves the text empty.
    int length = std::snprintf(text_, sizeof text_, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                               utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                               utc.tm_sec);
    length_ = length > 0 ? std::size_t(length) : 0;
    second_ = now.tv_sec;
  }
  return {text_, length_};
}

// A status not listed still gets a phrase ("Unknown"), so the status line is never left without
// one.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

void AppendResponseHead(std::string& out, int status, std::string_view contentType, std::size_t contentLength,
                        std::string_view date) {
  char number[24];
  out += "HTTP/1.1 ";
  // to_chars writes the digits without a NUL, and append copies them up to the returned end; 24
  // bytes hold any int or 64-bit size. For example, 413 gives "HTTP/1.1 413 Content Too Large".
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out += ' ';
  out += ReasonPhrase(status);
  // Each head tells the client that the connection closes after this response.
  out += "\r\nConnection: close\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out.append(number, std::to_chars(number, number + sizeof number, contentLength).ptr);
  out += "\r\nDate: ";
  out += date;
  out += "\r\n\r\n";
}

std::string ErrorPage(std::string_view message, std::string_view path) {
  std::string page;
  page.reserve(kErrorPageTemplate.size() + message.size() + path.size() + 32);
  for (std::size_t i = 0; i < kErrorPageTemplate.size(); ++i) {
    std::string_view rest = kErrorPageTemplate.substr(i);
    if (rest.starts_with("%0:s")) {
      AppendHtmlEscaped(page, ReplaceInvalidUtf8(message));
      // With the loop's ++i this skips all four characters of the placeholder.
      i += 3;
    } else if (rest.starts_with("%1:s")) {
      AppendHtmlEscaped(page, ReplaceInvalidUtf8(path));
      i += 3;
    } else if (rest.starts_with("%%")) {
      page += '%';
      // Skips the second '%' of the pair.
      i += 1;
    } else {
      page += kErrorPageTemplate[i];
    }
  }
  return page;
}

}  // namespace http
