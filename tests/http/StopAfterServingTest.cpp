#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/ServiceFixture.h"
#include "tests/support/HttpClient.h"

namespace {

using namespace std::chrono_literals;
using http_tests::ServiceTest;
using http_tests::TheGate;
using http_tests::TheAnswerFates;

// A service stop: new clients are refused at once, while the request already inside its handler is
// answered before the stop ends.
TEST_F(ServiceTest, StopAfterServingAnswersTheRequestsBeingServedAndRefusesNewOnes) {
  auto held = std::async(std::launch::async, [&] { return testing_support::Get(port_, "/block?Request=x"); });
  ASSERT_TRUE(TheGate().AwaitEntered(1));

  auto stopping = std::async(std::launch::async, [&] { server_.StopAfterServing(30s); });
  // Refused while the held request is still inside its handler.
  const auto refusedBound = std::chrono::steady_clock::now() + 30s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < refusedBound) {
    try {
      testing_support::Get(port_, "/ReverseString");
      std::this_thread::sleep_for(10ms);
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);

  TheGate().Open();
  const auto answer = held.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "GET|/block|x");
  stopping.get();
  EXPECT_FALSE(server_.Active());
}

// A request that does not end within the bound loses its answer, as with a plain stop; the stop then ends
// as soon as the handler does.
TEST_F(ServiceTest, StopAfterServingCutsWhatIsLeftAtTheBound) {
  auto held = std::async(std::launch::async, [&] {
    try {
      return testing_support::Get(port_, "/block").received;
    } catch (const std::exception&) {
      return false;
    }
  });
  ASSERT_TRUE(TheGate().AwaitEntered(1));
  std::thread opener([] {
    std::this_thread::sleep_for(1s);
    TheGate().Open();
  });
  server_.StopAfterServing(100ms);
  opener.join();
  EXPECT_FALSE(held.get());
  EXPECT_FALSE(server_.Active());
}

// A request whose handler does not end even when its connection is cut (a disk that hangs holds it): the stop
// gives up on it within the grace after the bound, leaving the service to it, and its client has no answer.
// When the handler ends at last, it is told that its answer did not reach the client.
TEST_F(ServiceTest, StopAfterServingGivesUpOnARequestThatDoesNotEndOnceCut) {
  auto held = std::async(std::launch::async, [&] {
    try {
      return testing_support::Get(port_, "/told?Request=block").received;
    } catch (const std::exception&) {
      return false;
    }
  });
  ASSERT_TRUE(TheGate().AwaitEntered(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_.StopAfterServing(100ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms + http::HttpServer::kCutGrace);
  EXPECT_FALSE(held.get());
  EXPECT_TRUE(server_.Active());

  TheGate().Open();
  EXPECT_EQ(TheAnswerFates().Await(1), std::vector<bool>{false});
}

// A handler is told whether its answer went whole to the client: it did for a client that waits for it, and
// did not for one that reset its connection while the handler ran.
TEST_F(ServiceTest, AHandlerIsToldWhetherItsAnswerWentWhole) {
  EXPECT_EQ(testing_support::Get(port_, "/told").body, "GET|/told|");
  EXPECT_EQ(TheAnswerFates().Await(1), std::vector<bool>{true});

  testing_support::HttpConnection gone(port_);
  ASSERT_TRUE(gone.Send("GET /told?Request=block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(TheGate().AwaitEntered(1));
  gone.Reset();
  TheGate().Open();
  EXPECT_EQ(TheAnswerFates().Await(2), (std::vector<bool>{true, false}));
}

}  // namespace
