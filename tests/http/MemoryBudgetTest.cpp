#include <gtest/gtest.h>

#include <future>
#include <string>

#include "tests/http/ServiceFixture.h"

namespace http_tests {
namespace {

using testing_support::HttpAnswer;
using testing_support::HttpConnection;

// The service with a small memory budget, so that a few bodies fill it.
class BudgetTest : public ServiceTest {
 protected:
  void Restart(std::size_t total, std::size_t workMemoryPerBody) {
    server_.SetActive(false);
    server_.SetEventSink(&refusals_);
    server_.SetMemoryBudget(total, workMemoryPerBody);
    server_.SetActive(true);
    port_ = server_.ListeningPort();
  }

  // Holds a request with a 100-byte body inside its handler, and with it its share of the budget.
  std::unique_ptr<HttpConnection> HoldOneBody() {
    auto held = std::make_unique<HttpConnection>(port_);
    held->Send("POST /block HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'h'));
    EXPECT_TRUE(TheGate().AwaitEntered(1));
    return held;
  }

  // A chunked body of `bytes` in chunks of 1000; unfinished, the request ends with its last chunk.
  std::string Chunked(std::size_t bytes, bool finished = true) {
    std::string request = "POST /body HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < bytes; sent += 1000)
      request += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
    return finished ? request + "0\r\n\r\n" : request;
  }

  RefusalRecorder refusals_;
};

TEST_F(BudgetTest, ABodyWithoutRoomWaitsAndIsToldToComeBackLaterWhenNoneComesInTime) {
  Restart(1000, 500);  // one body of 100 bytes with its work memory fills more than half of it
  auto held = HoldOneBody();

  // A request without a body needs none of the budget.
  EXPECT_EQ(testing_support::Get(port_, "/free").body, "GET|/free|");
  // One with a body waits for the service's time-out (a second here), unread. (Its client sends only the
  // head, so that no unread bytes are left behind when the service closes.)
  const HttpAnswer refused = Raw("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.count("retry-after"), 1u);
  EXPECT_EQ(refused.headers.at("retry-after"), "5");
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(refusals_.AwaitRefusals(1), std::vector<std::string>{"memory 127.0.0.1"});

  // One that arrives while the budget is full is served as soon as the held request ends.
  auto waiting =
      std::async(std::launch::async, [&] { return testing_support::Send(port_, "POST", "/body", "second"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  TheGate().Open();
  EXPECT_EQ(held->ReadAnswer().body, "POST|/block|");
  const HttpAnswer served = waiting.get();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "second");
}

TEST_F(BudgetTest, ABodyTheWholeBudgetCannotHoldIsRefusedAtOnce) {
  Restart(256 * 1024, 0);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::size_t bodySize;
  };
  const std::string declared = "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n";
  const Case cases[] = {
      {"declared over the budget", declared, 413, 0},  // refused before a byte of it is read
      {"chunked, within the budget as it grows", Chunked(100000), 200, 100000},
      // Growing from 128 KiB to 256 KiB, at the 132nd chunk, needs both buffers at once: more than the
      // budget. Nothing is sent after that chunk, so that the answer is not lost to bytes the service leaves
      // unread.
      {"chunked, over the budget as it grows", Chunked(132000, false), 503, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = Raw(c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.size(), c.bodySize);
  }
  EXPECT_EQ(refusals_.AwaitRefusals(2),
            (std::vector<std::string>{"body-too-large 127.0.0.1", "memory 127.0.0.1"}));
}

TEST_F(ServiceTest, AHandlerThatRunsOutOfMemoryFailsItsRequestAlone) {
  const HttpAnswer failed = testing_support::Get(port_, "/nomemory");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("メモリが足りません"), std::string::npos) << failed.body;
  EXPECT_EQ(testing_support::Get(port_, "/after").body, "GET|/after|");
}

}  // namespace
}  // namespace http_tests
