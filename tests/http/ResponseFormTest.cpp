/*
 * Checks the exact bytes of the service's answers: the status line, then Connection, an optional
 * Content-Type, Content-Length and Date, then the body, where only the Date's value may vary.
 * ExpectAnswer builds the expected answer from its parts and compares it with the raw bytes after
 * matching the date against kDatePattern. The cases cover a plain GET, UTF-8 byte counting,
 * HTTP/1.0, HEAD, a missing Host, the escaped page of a failing handler, 413 for bodies over the
 * limit before any of it is read, and 100 Continue.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/http/ServiceFixture.h"

namespace http_tests {
namespace {

using testing_support::HttpAnswer;

// The answer must be exactly this, the Date's value aside, which must have the RFC 1123 form.
void ExpectAnswer(const HttpAnswer& answer, std::string_view statusLine, std::string_view contentType,
                  std::size_t contentLength, std::string_view body) {
  ASSERT_TRUE(answer.received);
  // The received date is put back into the expected text, so the raw compare still checks its
  // place and form; a missing Date gives "" and fails the pattern.
  std::string date = answer.headers.contains("date") ? answer.headers.at("date") : "";
  EXPECT_TRUE(std::regex_match(date, std::regex(kDatePattern))) << date;
  std::string expected = std::string(statusLine) + "\r\nConnection: close\r\n";
  // An empty type leaves the line out, as the 400 and 413 answers expect.
  if (!contentType.empty()) expected += "Content-Type: " + std::string(contentType) + "\r\n";
  expected += "Content-Length: " + std::to_string(contentLength) + "\r\nDate: " + date + "\r\n\r\n";
  expected += body;
  EXPECT_EQ(answer.raw, expected);
}

// Each request as the client sends it, and the whole answer it gets.
TEST_F(ServiceTest, AnswersWithStatusLineFourHeadersAndTheBodyOnly) {
  struct Case {
    const char* what;
    std::string request;
    std::string_view statusLine;
    std::string_view contentType;
    std::size_t contentLength;
    std::string_view body;
  };
  // Lengths follow the echo: "GET|/echo|abc" is 13 bytes; "GET|/|" is 6 plus 9 for "あいう", 15; HEAD
  // counts the 9 bytes of "HEAD|/x|1" yet sends none.
  const Case cases[] = {
      {"a plain GET", "GET /echo?Request=abc HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK",
       kTextType, 13, "GET|/echo|abc"},
      // "あいう" is three characters and nine bytes.
      {"Content-Length counts UTF-8 bytes",
       "GET /?Request=%E3%81%82%E3%81%84%E3%81%86 HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK",
       kTextType, 15, "GET|/|あいう"},
      {"version 1.0 is answered with 1.1", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", kTextType, 7,
       "GET|/x|"},
      {"HEAD has the headers of the body but no body", "HEAD /x?Request=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK", kTextType, 9, ""},
      {"HTTP/1.1 without Host is a 400 without body", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectAnswer(Raw(c.request), c.statusLine, c.contentType, c.contentLength, c.body);
  }
}

TEST_F(ServiceTest, AnswersAFailingHandlerWithTheEscapedErrorPageAndItsContentType) {
  // The path decodes to "/fail<script>", so TellingModule throws kFailureMessage after setting a
  // JSON type and "partial"; the page replaces that content, keeps the type, and escapes both
  // message and path.
  HttpAnswer answer = testing_support::Get(port_, "/fail%3Cscript%3E");
  const std::string page =
      "<html><body><h1>Internal Application Error / 内部アプリケーションエラー</h1>\r\n"
      "<p>no &lt;b&gt;&quot;table&quot;&lt;/b&gt; &amp; no &#39;row&#39; 100%\r\n"
      "<p><hr width=\"100%\"><i>/fail&lt;script&gt;</i></body></html>";
  ExpectAnswer(answer, "HTTP/1.1 500 Internal Server Error", "application/json; charset=utf-8", page.size(),
               page);
}

TEST_F(ServiceTest, AnswersABodyOverTheLimitWith413BeforeReadingIt) {
  // 256 MiB and one byte, declared or announced by a chunk, without sending any of it.
  for (std::string head : {std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 268435457\r\n\r\n"),
                           "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "1000\r\n" +
                               std::string(4096, 'a') + "\r\nFFFF001\r\n"}) {
    // Only the first 60 bytes label the trace, keeping the 4 KiB chunk out of it.
    SCOPED_TRACE(head.substr(0, 60));
    ExpectAnswer(Raw(head), "HTTP/1.1 413 Content Too Large", "", 0, "");
  }
}

TEST_F(ServiceTest, SendsContinueBeforeReadingAnAnnouncedBody) {
  testing_support::HttpConnection connection(port_);
  connection.Send("POST /body HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The 25 bytes of the interim answer must come before any body byte is sent; the final answer
  // follows only after "hello" arrives.
  EXPECT_EQ(connection.ReadAtLeast(25), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.Send("hello");
  ExpectAnswer(connection.ReadAnswer(), "HTTP/1.1 200 OK", kTextType, 5, "hello");
}

}  // namespace
}  // namespace http_tests
