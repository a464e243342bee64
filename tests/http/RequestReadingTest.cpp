/*
 * Drives the running service of ServiceTest with raw bytes or piecewise sends and checks how it
 * reads a request. It covers the line and header-count limits past which it closes without
 * answering, Content-Length and chunked bodies, bodies split over several sends, method
 * upper-casing and path decoding, the read time-out of head and body, and IPv6. Each case goes
 * through Raw or an HttpConnection and is judged by HttpAnswer's received, status and body,
 * against TellingModule's "/body" echo or its "method|path|Request field" answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/ServiceFixture.h"

namespace http_tests {
namespace {

// Each line gets its own name, "X-Line-0: v" onward; with the Host line, HeaderLines(1024) gives
// 1025 header lines, the most that are still answered.
std::string HeaderLines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  return lines;
}

// name only labels the trace; request is sent byte for byte; answered says whether any answer at
// all is expected.
struct RawCase {
  const char* name;
  std::string request;
  bool answered;
};

TEST_F(ServiceTest, DropsUnreadableRequestsWithoutAnswer) {
  // Sized so the request line without its CRLF is exactly 16384 bytes: 4 for "GET ", 1 + 16370 for
  // the target, 9 for " HTTP/1.1"; one more "p" gives 16385.
  const std::string longTarget = "/" + std::string(16384 - 5 - 9, 'p');  // "GET " + target + " HTTP/1.1"
  const std::vector<RawCase> cases = {
      {"request line without a blank", "GARBAGE\r\nHost: a\r\n\r\n", false},
      {"request line of 16384 bytes", "GET " + longTarget + " HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"request line of 16385 bytes", "GET " + longTarget + "p HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"header line of 16384 bytes",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(16381, 'v') + "\r\n\r\n", true},
      {"header line of 16385 bytes",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(16382, 'v') + "\r\n\r\n", false},
      {"1025 header lines", "GET / HTTP/1.1\r\nHost: a\r\n" + HeaderLines(1024) + "\r\n", true},
      {"1026 header lines", "GET / HTTP/1.1\r\nHost: a\r\n" + HeaderLines(1025) + "\r\n", false},
      {"both Content-Length and chunked",
       "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
  };
  // The header-line cases work the same way: "X: " is 3 bytes, so 16381 values make 16384 and
  // 16382 make 16385.
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::HttpAnswer answer = Raw(c.request);
    // A refused request must get no answer bytes at all, not an error status; only answered cases
    // then check the 200 of the plain GET or POST.
    EXPECT_EQ(answer.received, c.answered);
    if (c.answered) {
      EXPECT_EQ(answer.status, 200);
    }
  }
}

// Both framings must yield the same 11 bytes through "/body": the ";note=x" extension and the
// trailer are dropped, and chunks of 5 and 6 bytes join to "hello world".
TEST_F(ServiceTest, ReadsContentLengthAndChunkedBodies) {
  const std::vector<RawCase> cases = {
      {"Content-Length", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world", true},
      {"chunked, with an extension and a trailer",
       "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;note=x\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       true},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::HttpAnswer answer = Raw(c.request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello world");
  }
}

TEST_F(ServiceTest, ReadsABodyThatArrivesInPieces) {
  testing_support::HttpConnection connection(port_);
  // The sends break inside the 3-byte chunk after "ab", then between its CRLF and the next size
  // line, so the reader must keep its place across reads; 3 + 4 bytes give "abcdefg".
  connection.Send("PUT /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab");
  connection.Send("c\r\n");
  connection.Send("4\r\n");
  connection.Send("defg\r\n0\r\n\r\n");
  EXPECT_EQ(connection.ReadAnswer().body, "abcdefg");
}

TEST_F(ServiceTest, FailsTheRequestWhenTheHandlerReadsABodyThatIsNotUtf8) {
  // The 0xFF byte is not UTF-8; the handler's read of Content() fails and is answered with the 500
  // page naming UTF-8.
  testing_support::HttpAnswer answer = testing_support::Send(port_, "POST", "/body", "ab\xFF");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("UTF-8"), std::string::npos) << answer.body;
}

TEST_F(ServiceTest, UpperCasesTheMethodAndDecodesThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get /x HTTP/1.1", "GET|/x|"},
      {"PaTcH /x HTTP/1.1", "PATCH|/x|"},
      {"GET /a%2Fb+c%e3%81%82 HTTP/1.1", "GET|/a/b+cあ|"},
      // The path is never refused: an escape that is not one stays, bytes that are not UTF-8 become U+FFFD.
      {"GET /%ZZ%4 HTTP/1.1", "GET|/%ZZ%4|"},
      {"GET /%FFa HTTP/1.1",
       "GET|/\xEF\xBF\xBD"
       "a|"},
      {"GET  HTTP/1.1", ""},  // an empty target cannot be read
  };
  // Each line gets a Host header; the expected text is TellingModule's echo with an empty Request
  // field, and "" for the empty target, since no body comes back.
  for (const auto& [line, told] : cases) {
    SCOPED_TRACE(line);
    testing_support::HttpAnswer answer = Raw(line + "\r\nHost: a\r\n\r\n");
    EXPECT_EQ(answer.body, told);
  }
}

TEST_F(ServiceTest, ClosesWithoutAnswerWhenTheHeadOrTheBodyDoesNotArriveInTime) {
  // The fixture's service waits a second; both wait at the same time.
  testing_support::HttpConnection headUnfinished(port_);
  // No blank line ends this head; the other connection declares 10 body bytes and sends 3. Both
  // are opened before either is read so the two waits overlap.
  headUnfinished.Send("GET / HTTP/1.1\r\nHost: a\r\n");
  testing_support::HttpConnection bodyStalled(port_);
  bodyStalled.Send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_FALSE(headUnfinished.ReadAnswer().received);
  EXPECT_FALSE(bodyStalled.ReadAnswer().received);
}

// A connection that has sent nothing holds no thread: it must still be closed when its time is up, and the
// time its request's head has counts from the connection, not from its first bytes.
TEST_F(ServiceTest, TheHeadsTimeCountsFromTheConnectionEvenWhenItsFirstBytesComeLate) {
  using Clock = std::chrono::steady_clock;
  // Taken before either connection opens, so elapsed() is never shorter than the time since
  // connecting.
  const auto connected = Clock::now();
  testing_support::HttpConnection silent(port_);
  testing_support::HttpConnection late(port_);
  // 900 ms: the late bytes arrive just before a time-out counted from connecting would fire;
  // counted from these bytes it would fire near 1.9 s.
  std::this_thread::sleep_for(kShortTimeout * 9 / 10);
  late.Send("GET / HTTP/1.1\r\n");
  // Well before the time-out counted from the late bytes (1.9 s), and a second before the reading gives up.
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected).count();
  };
  EXPECT_FALSE(late.ReadAnswer(3).received);
  // Both closes must come within 1600 ms of connecting, that is near the 1000 ms time-out of each
  // connection, and the silent one too although it never sent a byte.
  EXPECT_LT(elapsed(), 1600);
  EXPECT_FALSE(silent.ReadAnswer(3).received);
  EXPECT_LT(elapsed(), 1600);
}

TEST_F(ServiceTest, IsReachableOverIpv6WhereTheHostHasIt) {
  // The test passes as skipped when the host has no IPv6; otherwise the same echo must come back
  // over it.
  if (!testing_support::HostHasIpv6()) GTEST_SKIP() << "no IPv6";
  testing_support::HttpConnection connection(port_, true);
  connection.Send("GET /v6 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(connection.ReadAnswer().body, "GET|/v6|");
}

}  // namespace
}  // namespace http_tests
