/*
 * Checks the echo action through a real HttpServer, using raw request lines. The Request field,
 * URL-decoded, comes back reversed as {"Result":"..."}. Requests that match no other action's
 * method and path get the same echo. HEAD returns only the headers, and a field that cannot be
 * decoded yields the 500 error page.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "tests/support/HttpClient.h"
#include "web/WebModule1.h"

namespace {

using testing_support::HttpAnswer;

// The real service with the real web module; the echo action needs no data module.
class ReverseString : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which can only be read once the server is active.
  void SetUp() override {
    server_.SetDefaultPort(0);
    server_.SetActive(true);
    port_ = server_.ListeningPort();
  }

  // Sending the request line as typed allows forms an ordinary client would reject, such as "GET
  // ?Request=ab".
  HttpAnswer Raw(const std::string& requestLine) {
    return testing_support::SendRaw(port_, requestLine + "\r\nHost: localhost\r\n\r\n");
  }

  http::HttpServer server_{&web::NewWebModule1};
  std::uint16_t port_ = 0;
};

struct EchoCase {
  const char* requestLine;
  std::string result;  // the JSON text of the answer
};

// The cases check case-insensitive paths and field names, "+" as a space while %2B stays a plus
// sign, and JSON escaping of quotes, backslashes, newlines and control characters. A four-byte
// character is reversed by UTF-16 units, so each half comes out alone.
TEST_F(ReverseString, EchoesTheReversedRequestFieldForItsPathAndEveryRequestNoOtherActionTakes) {
  const std::vector<EchoCase> cases = {
      {"GET /ReverseString?Request=abc HTTP/1.1", R"({"Result":"cba"})"},
      {"GET /ReverseString HTTP/1.1", R"({"Result":""})"},
      {"GET /reversestring?request=abc HTTP/1.1", R"({"Result":"cba"})"},
      {"GET /ReverseString?Request=%E3%81%82%E3%81%84%E3%81%86 HTTP/1.1", R"({"Result":"ういあ"})"},
      // By UTF-16 units: the two halves of a surrogate pair change places and, alone, cannot be UTF-8.
      {"GET /ReverseString?Request=a%F0%9F%98%80b HTTP/1.1",
       "{\"Result\":\"b\xEF\xBF\xBD\xEF\xBF\xBD"
       "a\"}"},
      {"GET /ReverseString?Request=%22%5C%0A%01x HTTP/1.1", R"({"Result":"x\u0001\n\\\""})"},
      {"GET /ReverseString?Request=a+b%2B HTTP/1.1", R"({"Result":"+b a"})"},
      // The default action: no action's method and path match.
      {"GET /?Request=ab HTTP/1.1", R"({"Result":"ba"})"},
      {"GET ?Request=ab HTTP/1.1", R"({"Result":"ba"})"},
      {"GET /PatientInfo/?Request=ab HTTP/1.1", R"({"Result":"ba"})"},
      {"GET /Nothing/Here?Request=ab HTTP/1.1", R"({"Result":"ba"})"},
      {"POST /WardKubunList HTTP/1.1", R"({"Result":""})"},
      {"POST /PatientInfo?Request=12 HTTP/1.1", R"({"Result":"21"})"},
      {"OPTIONS /ReverseString?Request=xy HTTP/1.1", R"({"Result":"yx"})"},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.requestLine);
    HttpAnswer answer = Raw(c.requestLine);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8");
    // The length is counted in bytes of the JSON text, so multibyte results count each byte.
    EXPECT_EQ(answer.headers["content-length"], std::to_string(c.result.size()));
    EXPECT_EQ(answer.body, c.result);
  }
}

TEST_F(ReverseString, AnswersHeadWithTheHeadersOnly) {
  HttpAnswer answer = Raw("HEAD /ReverseString?Request=abc HTTP/1.1");
  EXPECT_EQ(answer.status, 200);
  // Sixteen is the length of {"Result":"cba"}, the body a GET would carry: braces 2, "Result" 8,
  // colon 1 and "cba" 5.
  EXPECT_EQ(answer.headers["content-length"], "16");
  EXPECT_EQ(answer.body, "");
}

TEST_F(ReverseString, FailsARequestFieldThatCannotBeDecoded) {
  // %ZZ is not a valid percent escape. The page is HTML while the content type still claims JSON,
  // and it ends with the request's path.
  HttpAnswer answer = Raw("GET /ReverseString?Request=%ZZ HTTP/1.1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_TRUE(answer.body.starts_with(
      "<html><body><h1>Internal Application Error / 内部アプリケーションエラー</h1>\r\n<p>"))
      << answer.body;
  EXPECT_TRUE(answer.body.ends_with("<p><hr width=\"100%\"><i>/ReverseString</i></body></html>"))
      << answer.body;
}

}  // namespace
