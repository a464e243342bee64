#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/ConnectionThreads.h"
#include "http/HttpServer.h"
#include "http/Perimeter.h"
#include "tests/http/ServiceFixture.h"
#include "tests/support/HttpClient.h"

namespace http_tests {
namespace {

using testing_support::HttpAnswer;
using testing_support::HttpConnection;

// A request head that never ends: its client sends the first lines and then nothing.
constexpr std::string_view kSlowHead = "GET /ReverseString?Request=slow HTTP/1.1\r\nHost: x\r\n";

std::size_t ThreadsOfThisProcess() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

// Polls `done` every 50 ms until it holds or `bound` has passed; whether it held.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// How many clients may hold a connection each, within what the descriptor limit allows (raised to the hard
// limit if need be): each connection costs this process two descriptors, the client's and the server's.
std::size_t ClientsWithinDescriptors(std::size_t wanted) {
  constexpr rlim_t kReserve = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t needed = 2 * rlim_t(wanted) + kReserve;
  if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur <= kReserve) return 0;
  return std::min<std::size_t>(wanted, std::size_t((limit.rlim_cur - kReserve) / 2));
}

class ConnectionThreadCap : public ::testing::Test {
 protected:
  void Start(std::size_t threadCap, std::chrono::milliseconds idleTime,
             std::chrono::milliseconds readTimeout = std::chrono::seconds(30)) {
    http::Perimeter perimeter;
    perimeter.connectionThreads = threadCap;
    server_.SetPerimeter(perimeter);
    server_.SetThreadIdleTime(idleTime);
    server_.SetReadTimeout(readTimeout);
    server_.SetEventSink(&refusals_);
    server_.SetDefaultPort(0);
    server_.SetActive(true);
    port_ = server_.ListeningPort();
  }
  void TearDown() override { server_.SetActive(false); }

  // A crowd of slow clients from several loopback addresses, each holding a request head that never ends.
  // Opened ten at a time, each ten taken by the service before the next: the listening socket queues only a
  // few connections, and one beyond those waits for its client's second SYN, a second later.
  std::vector<std::unique_ptr<HttpConnection>> SlowHeads(std::size_t count) {
    std::vector<std::unique_ptr<HttpConnection>> crowd;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i % 8);
      crowd.push_back(std::make_unique<HttpConnection>(port_, from));
      crowd.back()->Send(kSlowHead);
      if (i % 10 == 9 && i + 1 < count)
        Eventually([&] { return server_.Connections().open >= i + 1; }, std::chrono::seconds(10));
    }
    return crowd;
  }

  std::string Echo() {
    return testing_support::SendRaw(port_, "GET /ReverseString?Request=abc HTTP/1.1\r\nHost: x\r\n\r\n").body;
  }

  RefusalRecorder refusals_;
  http::HttpServer server_{&NewTellingModule};
  std::uint16_t port_ = 0;
};

// A thousand slow heads each take a thread, as they may under a cap above them; once their clients have
// gone, the threads are given back, down to about what the idle service had.
TEST_F(ConnectionThreadCap, TheThreadsOfACrowdThatLeftAreGivenBack) {
  const std::size_t crowdSize = ClientsWithinDescriptors(1000);
  ASSERT_GE(crowdSize, 100u) << "too few descriptors for a crowd";
  // The heads wait until their clients leave, however long the crowd takes to gather.
  Start(crowdSize + 64, std::chrono::milliseconds(500), std::chrono::minutes(5));
  ASSERT_EQ(Echo(), "GET|/ReverseString|abc");
  const std::size_t idle = ThreadsOfThisProcess();

  std::vector<std::unique_ptr<HttpConnection>> crowd = SlowHeads(crowdSize);
  ASSERT_TRUE(
      Eventually([&] { return server_.Connections().threads >= crowdSize; }, std::chrono::seconds(60)))
      << server_.Connections().threads << " threads for " << crowdSize << " slow heads";
  const std::size_t during = ThreadsOfThisProcess();
  EXPECT_GE(during, idle + crowdSize - 1);
  RecordProperty("threads_idle", int(idle));
  RecordProperty("threads_during", int(during));

  crowd.clear();
  const std::size_t near = idle + http::ConnectionThreads::WaitingThreads();
  EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() <= near; }, std::chrono::seconds(60)))
      << ThreadsOfThisProcess() << " threads a minute after the crowd left, " << idle << " idle";
  EXPECT_LE(server_.Connections().threads, http::ConnectionThreads::WaitingThreads());
  // The service goes on as before: a thread is made again when one is wanted.
  EXPECT_EQ(Echo(), "GET|/ReverseString|abc");
  EXPECT_TRUE(refusals_.Refusals().empty());
}

// With a small cap, a crowd takes the threads up to it and no more; a request that comes meanwhile waits,
// neither refused nor closed, and is answered once the crowd has gone.
TEST_F(ConnectionThreadCap, ACrowdMakesNoMoreThreadsThanTheCapAndTheNextRequestWaitsForIt) {
  constexpr std::size_t kCap = 4;
  // More than the cap, and few enough beyond it for the listening queue to hold the rest.
  constexpr std::size_t kCrowd = 10;
  Start(kCap, http::ConnectionThreads::kIdleTime);
  const std::size_t idle = ThreadsOfThisProcess();
  ASSERT_EQ(server_.Connections().threads, 1u);

  std::vector<std::unique_ptr<HttpConnection>> crowd = SlowHeads(kCrowd);
  ASSERT_TRUE(Eventually([&] { return server_.Connections().threads == kCap; }, std::chrono::seconds(30)));
  HttpConnection waiting(port_);
  waiting.Send("GET /ReverseString?Request=abc HTTP/1.1\r\nHost: x\r\n\r\n");
  // However long the crowd holds its heads, no thread is made beyond the cap.
  for (int look = 0; look < 10; ++look) {
    EXPECT_LE(server_.Connections().threads, kCap);
    EXPECT_LE(ThreadsOfThisProcess(), idle + kCap - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pollfd unanswered{waiting.Descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&unanswered, 1, 0), 0) << "answered or closed while the crowd holds every thread";

  crowd.clear();
  const HttpAnswer answer = waiting.ReadAnswer();
  EXPECT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body, "GET|/ReverseString|abc");
  EXPECT_TRUE(refusals_.Refusals().empty());
  EXPECT_LE(ThreadsOfThisProcess(), idle + kCap - 1);
}

}  // namespace
}  // namespace http_tests
