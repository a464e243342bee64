#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpServer.h"
#include "http/Perimeter.h"
#include "tests/http/ServiceFixture.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ProxyHeaders.h"

namespace http_tests {
namespace {

using testing_support::HttpAnswer;
using testing_support::HttpConnection;
using testing_support::ProxyV2;

// Answers with the client's address as the handler sees it; "/block" waits at the gate first.
class AddressModule : public http::WebModule {
 public:
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override {
    if (request.PathInfo() == "/block") TheGate().Enter();
    response.ContentType = kTextType;
    response.Content = request.RemoteAddress();
  }
};

// A PROXY header passing on a TCP connection from `client` (IPv4 or IPv6) to port 8080.
std::string ProxiedFrom(const std::string& client) {
  const auto address = http::IpAddress::Parse(client);
  const std::string ports("\x30\x39\x1f\x90", 4);
  if (client.find(':') == std::string::npos) {
    const auto& bytes = address->bytes();
    return ProxyV2(0x21, 0x11,
                   std::string(bytes.begin() + 12, bytes.end()) + std::string("\x0a\x01\x02\x05", 4) + ports);
  }
  const auto& bytes = address->bytes();
  return ProxyV2(0x21, 0x21, std::string(bytes.begin(), bytes.end()) + std::string(16, '\1') + ports);
}

const std::string kRequest = "GET /who HTTP/1.1\r\nHost: bedsore\r\n\r\n";

// A service with a perimeter, a recorder of its refusals, and a read time-out long enough for connections
// held open by a test to stay.
class PerimeterTest : public testing::Test {
 protected:
  void Start(const http::Perimeter& perimeter) {
    TheGate().Reset();
    server_.SetPerimeter(perimeter);
    server_.SetEventSink(&refusals_);
    server_.SetDefaultPort(0);
    server_.SetReadTimeout(std::chrono::seconds(20));
    server_.SetActive(true);
    port_ = server_.ListeningPort();
  }
  void TearDown() override {
    TheGate().Open();
    server_.SetActive(false);
  }

  HttpAnswer From(const std::string& from, const std::string& bytes) {
    return testing_support::SendRawFrom(from, port_, bytes, 10);
  }
  // Waits until the service has accepted what it holds: a connection held open is counted once it has
  // been accepted, which connect does not wait for.
  void AwaitOpen(std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.Connections().open < count && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(server_.Connections().open, count);
  }
  // Waits until no connection is open: whatever was refused has been reported.
  void AwaitNoneOpen() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.Connections().open > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server_.Connections().open, 0u);
  }

  RefusalRecorder refusals_;
  http::HttpServer server_{[] { return std::unique_ptr<http::WebModule>(new AddressModule); }};
  std::uint16_t port_ = 0;
};

// Every request a browser sends, to its own site too, carries Origin or a Sec-Fetch-* header; the ward
// clients send neither and are served as before.
TEST_F(PerimeterTest, RequestsWithABrowsersHeadersAreRefusedBeforeTheirBody) {
  Start({});
  struct Case {
    const char* name;
    std::string request;
    bool refused;
  } cases[] = {
      {"ward client", kRequest, false},
      {"ward client's upload", "POST /who HTTP/1.1\r\nHost: bedsore\r\nContent-Length: 3\r\n\r\nabc", false},
      {"Origin", "GET /who HTTP/1.1\r\nHost: bedsore\r\nOrigin: http://evil.example\r\n\r\n", true},
      {"Origin null", "GET /who HTTP/1.1\r\nHost: bedsore\r\nOrigin: null\r\n\r\n", true},
      {"Sec-Fetch-Site", "GET /who HTTP/1.1\r\nHost: bedsore\r\nSec-Fetch-Site: same-origin\r\n\r\n", true},
      {"sec-fetch-mode in lower case",
       "GET /who HTTP/1.1\r\nHost: bedsore\r\nsec-fetch-mode: no-cors\r\n\r\n", true},
      {"Sec-Fetch-Dest among others",
       "GET /who HTTP/1.1\r\nHost: bedsore\r\nAccept: */*\r\nSec-Fetch-Dest: document\r\nX: y\r\n\r\n", true},
      {"a cross-site text/plain upload",
       "POST /who HTTP/1.1\r\nHost: bedsore\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
       "Content-Length: 3\r\n\r\nabc",
       true},
  };
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = testing_support::SendRaw(port_, c.request);
    if (c.refused) {
      ++refused;
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.headers.at("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer.body, "ブラウザからの要求には応じません。");
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "127.0.0.1");
    }
  }
  // A refused body is not read: a large one is refused as soon as its head is in.
  HttpConnection upload(port_);
  upload.Send(
      "POST /who HTTP/1.1\r\nHost: bedsore\r\nSec-Fetch-Mode: no-cors\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(upload.ReadAnswer(10).status, 403);
  ++refused;
  EXPECT_EQ(testing_support::SendRaw(port_, "HEAD /who HTTP/1.1\r\nHost: bedsore\r\nOrigin: x\r\n\r\n").body,
            "");
  ++refused;
  EXPECT_EQ(refusals_.AwaitRefusals(refused), std::vector<std::string>(refused, "browser 127.0.0.1"));
}

// With host names given, a request for another name is refused: a page whose own name was made to lead here
// asks for that name. The addresses of this machine, with or without the port, are always this server.
TEST_F(PerimeterTest, RequestsForANameThatIsNotTheServersAreRefused) {
  http::Perimeter perimeter;
  perimeter.hosts = http::HostNames::Parse("bedsore.ward.example, 10.9.9.9");
  Start(perimeter);
  const std::string port = std::to_string(port_);
  struct Case {
    std::string head;
    bool served;
  } cases[] = {
      {"Host: bedsore.ward.example", true},
      {"Host: Bedsore.Ward.Example:" + port, true},
      {"Host: 10.9.9.9", true},
      {"Host: 127.0.0.1:" + port, true},  // the connection's own address
      {"Host: 127.0.0.1", true},
      {"Host: evil.example:" + port, false},
      {"Host: bedsore.ward.example.evil.example", false},
      {"Host: 192.0.2.1", false},  // an address, but not this machine's
      {"Host: bedsore.ward.example\r\nHost: evil.example", false},
      {"Host: ", false},
  };
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const HttpAnswer answer = testing_support::SendRaw(port_, "GET /who HTTP/1.1\r\n" + c.head + "\r\n\r\n");
    EXPECT_EQ(answer.status, c.served ? 200 : 403);
    if (!c.served) {
      ++refused;
      EXPECT_EQ(answer.body, "このホスト名への要求には応じません。");
    }
  }
  // Another address of this machine than the one connected to.
  if (testing_support::HostHasIpv6()) {
    EXPECT_EQ(testing_support::SendRaw(port_, "GET /who HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n").status,
              200);
  }
  // Without a Host (HTTP/1.0, a balancer's check) there is no name to refuse.
  EXPECT_EQ(testing_support::SendRaw(port_, "GET /who HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(refusals_.AwaitRefusals(refused), std::vector<std::string>(refused, "host 127.0.0.1"));
}

// A connection from outside the allowed clients is closed at accept, unanswered; the edges of each range
// are inside, and so is this machine's own loopback address (its watchdog probes the port from there).
TEST_F(PerimeterTest, OnlyAllowedClientsAreServed) {
  http::Perimeter perimeter;
  perimeter.allowedClients = http::AddressRanges::Parse("127.0.0.2, 127.0.0.64/26");
  Start(perimeter);
  std::vector<std::string> expected;
  for (const char* served : {"127.0.0.2", "127.0.0.64", "127.0.0.127", "127.0.0.1"})
    EXPECT_EQ(From(served, kRequest).body, served) << served;
  for (const char* closed : {"127.0.0.3", "127.0.0.63", "127.0.0.128", "127.0.1.2"}) {
    const HttpAnswer answer = From(closed, kRequest);
    EXPECT_FALSE(answer.received) << closed << ": " << answer.raw;
    expected.push_back(std::string("client-not-allowed ") + closed);
  }
  if (testing_support::HostHasIpv6()) {
    EXPECT_EQ(From("::1", kRequest).body, "::1");
  }
  EXPECT_EQ(refusals_.AwaitRefusals(expected.size()), expected);
}

// One client may hold only so many connections; the next is closed at accept while other clients are served,
// and it is served again once one of its connections has ended.
TEST_F(PerimeterTest, EachClientHasItsOwnShareOfConnections) {
  http::Perimeter perimeter;
  perimeter.connectionsPerClient = 3;
  Start(perimeter);
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::make_unique<HttpConnection>(port_, std::string("127.0.0.5")));
  AwaitOpen(3);
  EXPECT_FALSE(From("127.0.0.5", kRequest).received);
  EXPECT_EQ(From("127.0.0.6", kRequest).body, "127.0.0.6");
  held.pop_back();
  HttpAnswer again;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!again.received && std::chrono::steady_clock::now() < giveUp) again = From("127.0.0.5", kRequest);
  EXPECT_EQ(again.body, "127.0.0.5");
  EXPECT_EQ(refusals_.AwaitRefusals(1).at(0), "connections-per-client 127.0.0.5");
}

// Behind a trusted proxy the client is the one its PROXY header names: for the handler, the allow-list, the
// share of connections (an IPv6 client by its /64) and the refusals.
TEST_F(PerimeterTest, BehindATrustedProxyTheClientIsTheOneItsHeaderNames) {
  http::Perimeter perimeter;
  perimeter.trustedProxies = http::AddressRanges::Parse("127.0.0.1");
  perimeter.allowedClients = http::AddressRanges::Parse("192.0.2.0/24, 2001:db8::/32");
  perimeter.connectionsPerClient = 2;
  Start(perimeter);
  struct Case {
    std::string header;
    const char* served;  // the address the handler sees; empty when closed
  } cases[] = {
      {ProxiedFrom("192.0.2.7"), "192.0.2.7"},
      {ProxiedFrom("2001:db8:1:2::7"), "2001:db8:1:2::7"},
      {ProxiedFrom("::ffff:192.0.2.7"), "192.0.2.7"},
      {ProxyV2(0x20, 0x00, ""), "127.0.0.1"},  // the proxy's own check: allowed, though not listed
      {ProxiedFrom("198.51.100.1"), ""},       // not an allowed client
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = From("127.0.0.1", c.header + kRequest);
    EXPECT_EQ(answer.body, c.served);
    EXPECT_EQ(answer.received, *c.served != '\0');
  }
  EXPECT_EQ(refusals_.AwaitRefusals(1).at(0), "client-not-allowed 198.51.100.1");

  // Two connections of one /64 take its share; a third address in it is closed, one of another /64 and an
  // IPv4 client are served.
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (const char* client : {"2001:db8:1:2::a", "2001:db8:1:2:ffff::b"}) {
    held.push_back(std::make_unique<HttpConnection>(port_, std::string("127.0.0.1")));
    held.back()->Send(ProxiedFrom(client) + "GET /block HTTP/1.1\r\nHost: bedsore\r\n\r\n");
  }
  ASSERT_TRUE(TheGate().AwaitEntered(2));
  EXPECT_FALSE(From("127.0.0.1", ProxiedFrom("2001:db8:1:2::c") + kRequest).received);
  EXPECT_EQ(From("127.0.0.1", ProxiedFrom("2001:db8:1:3::c") + kRequest).body, "2001:db8:1:3::c");
  EXPECT_EQ(From("127.0.0.1", ProxiedFrom("192.0.2.8") + kRequest).body, "192.0.2.8");
  EXPECT_EQ(refusals_.AwaitRefusals(2).at(1), "connections-per-client 2001:db8:1:2::c");
}

// A trusted proxy's connection must begin with a whole, valid header; and nobody else may send one.
TEST_F(PerimeterTest, AMissingOrBrokenHeaderFromTheProxyOrOneFromAnyoneElseClosesTheConnection) {
  http::Perimeter perimeter;
  perimeter.trustedProxies = http::AddressRanges::Parse("127.0.0.1");
  Start(perimeter);
  const std::string tcp4 = ProxiedFrom("192.0.2.7");
  struct Case {
    const char* name;
    const char* from;
    std::string bytes;
  } cases[] = {
      {"no header from the proxy", "127.0.0.1", kRequest},
      {"the text version 1 from the proxy", "127.0.0.1",
       "PROXY TCP4 192.0.2.7 10.1.2.5 12345 8080\r\n" + kRequest},
      {"a header cut short", "127.0.0.1", tcp4.substr(0, 10)},
      {"a header declaring more than it sends", "127.0.0.1", tcp4.substr(0, 20)},
      {"a header over the bound", "127.0.0.1", ProxyV2(0x21, 0x11, std::string(2000, '\0')) + kRequest},
      {"a header from a client", "127.0.0.2", tcp4 + kRequest},
      {"the text version 1 from a client", "127.0.0.2",
       "PROXY TCP4 192.0.2.7 10.1.2.5 12345 8080\r\n" + kRequest},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is half-closed after the bytes, as a client that sent all it had.
    HttpConnection connection(port_, std::string(c.from));
    connection.Send(c.bytes);
    ::shutdown(connection.Descriptor(), SHUT_WR);
    EXPECT_EQ(connection.ReadAnswer(10).raw, "");
    expected.push_back(std::string("proxy-header ") + c.from);
  }
  EXPECT_EQ(refusals_.AwaitRefusals(expected.size()), expected);
  // A proxy's connection that ends before sending anything asked nothing: it is closed without a refusal.
  // It is held until the service has it, or it could be counted after the wait below had seen none open.
  AwaitNoneOpen();
  {
    HttpConnection silent(port_, std::string("127.0.0.1"));
    AwaitOpen(1);
  }
  AwaitNoneOpen();
  EXPECT_EQ(refusals_.Refusals(), expected);
  EXPECT_EQ(From("127.0.0.1", tcp4 + kRequest).body, "192.0.2.7");
}

}  // namespace
}  // namespace http_tests
