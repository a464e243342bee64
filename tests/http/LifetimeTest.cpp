#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rtl/UniqueFd.h"
#include "tests/http/ServiceFixture.h"

namespace http_tests {
namespace {

using testing_support::HttpConnection;

constexpr const char* kBlockingRequest = "GET /block HTTP/1.1\r\nHost: a\r\n\r\n";

// The service, with its refusals recorded.
class RefusingServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    server_.SetActive(false);
    server_.SetEventSink(&refusals_);
    server_.SetActive(true);
    port_ = server_.ListeningPort();
  }

  RefusalRecorder refusals_;
};

// The answer stays the 500 clients know, and tells them to come back in a second; it counts as a refusal.
TEST_F(RefusingServiceTest, Answers500AtOnceWhileAll32ModulesAreBusy) {
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (int i = 0; i < 32; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(port_));
    busy.back()->Send(kBlockingRequest);
  }
  ASSERT_TRUE(TheGate().AwaitEntered(32));

  testing_support::HttpAnswer refused = testing_support::Get(port_, "/x");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "最大同時接続数を超えました。しばらくしてからもう一度試してください。");
  EXPECT_EQ(refused.headers["retry-after"], "1");
  EXPECT_EQ(refusals_.AwaitRefusals(1), std::vector<std::string>{"modules-busy 127.0.0.1"});

  TheGate().Open();
  for (auto& connection : busy) EXPECT_EQ(connection->ReadAnswer().body, "GET|/block|");
  // The instances went back to the pool.
  EXPECT_EQ(testing_support::Get(port_, "/x").status, 200);
}

// Stop and start with the default read time-out, so that only the stop can end an idle connection.
class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheGate().Reset();
    server_.SetDefaultPort(0);
  }
  void TearDown() override { TheGate().Open(); }

  http::HttpServer server_{&NewTellingModule};
};

TEST_F(LifetimeTest, StopCutsOpenConnectionsRefusesNewOnesAndWaitsForRunningHandlers) {
  server_.SetActive(true);
  const std::uint16_t port = server_.ListeningPort();
  HttpConnection idle(port);
  HttpConnection halfSent(port);
  halfSent.Send("GET / HTTP/1.1\r\n");
  HttpConnection busy(port);
  busy.Send(kBlockingRequest);
  ASSERT_TRUE(TheGate().AwaitEntered(1));

  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    server_.SetActive(false);
    stopped = true;
  });
  EXPECT_FALSE(idle.ReadAnswer().received);
  EXPECT_FALSE(halfSent.ReadAnswer().received);
  EXPECT_FALSE(busy.ReadAnswer().received);  // its answer is lost
  EXPECT_THROW(HttpConnection{port}, std::runtime_error);
  EXPECT_FALSE(stopped);  // the handler is still at the gate
  TheGate().Open();
  stopper.join();
  EXPECT_FALSE(server_.Active());

  server_.SetDefaultPort(port);
  server_.SetActive(true);
  EXPECT_EQ(testing_support::Get(port, "/again").body, "GET|/again|");
}

TEST_F(LifetimeTest, StartsAgainOnTheSamePortRightAfterServing) {
  server_.SetActive(true);
  const std::uint16_t port = server_.ListeningPort();
  server_.SetDefaultPort(port);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(testing_support::Get(port, "/r").status, 200);
    server_.SetActive(false);
    ASSERT_NO_THROW(server_.SetActive(true));
    EXPECT_TRUE(server_.Active());
  }
  EXPECT_EQ(testing_support::Get(port, "/r").status, 200);
}

// A listening socket of another owner on the any-address. Its port lies below the kernel's ephemeral range:
// once the blocker closes, the test starts the server on that port again, and a port from the ephemeral range
// may meanwhile have gone to any process's outgoing connection (the other tests run alongside).
struct Blocker {
  static constexpr std::uint16_t kFirstPort = 20000;
  static constexpr std::uint16_t kPortCount = 12000;  // below 32768, where Linux's ephemeral ports begin

  rtl::UniqueFd listener;
  std::uint16_t port = 0;
  explicit Blocker(bool ipv6) : listener(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (ipv6) {
      int on = 1;
      ::setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // Start at a place of our own so that tests running side by side rarely try the same ports.
    const auto start = static_cast<std::uint16_t>(::getpid() % kPortCount);
    for (std::uint16_t offset = 0; offset < kPortCount && port == 0; ++offset) {
      const auto candidate = static_cast<std::uint16_t>(kFirstPort + (start + offset) % kPortCount);
      if (Bind(ipv6, candidate)) port = candidate;
    }
    EXPECT_NE(port, 0) << "no free port below the ephemeral range";
    EXPECT_EQ(::listen(listener.Get(), 1), 0);
  }

 private:
  bool Bind(bool ipv6, std::uint16_t candidate) {
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_any;
      v6.sin6_port = htons(candidate);
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(candidate);
      length = sizeof v4;
    }
    return ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
};

TEST_F(LifetimeTest, FailsWithTheBindMessageAndLeavesNothingOpenWhenThePortIsTaken) {
  std::vector<bool> families = {false};
  if (testing_support::HostHasIpv6()) families.push_back(true);
  for (bool ipv6 : families) {
    SCOPED_TRACE(ipv6 ? "taken on IPv6" : "taken on IPv4");
    std::uint16_t port;
    {
      Blocker blocker(ipv6);
      port = blocker.port;
      server_.SetDefaultPort(port);
      try {
        server_.SetActive(true);
        ADD_FAILURE() << "started on a taken port";
      } catch (const rtl::Exception& failure) {
        EXPECT_STREQ(failure.what(),
                     "ソケットをバインドできませんでした。アドレスとポートは既に使われています。");
      }
      EXPECT_FALSE(server_.Active());
      // The IPv4 listener was closed again.
      if (ipv6) {
        EXPECT_THROW(HttpConnection{port}, std::runtime_error);
      }
    }
    server_.SetActive(true);
    EXPECT_EQ(testing_support::Get(port, "/free").status, 200);
    server_.SetActive(false);
  }
}

}  // namespace
}  // namespace http_tests
