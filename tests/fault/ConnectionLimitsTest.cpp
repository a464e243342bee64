#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/Perimeter.h"
#include "tests/fault/FaultService.h"
#include "tests/fault/ProcessResources.h"
#include "tests/fault/RawClient.h"

namespace fault {
namespace {

const std::string kEcho = "GET /ReverseString?Request=abc HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends the echo request from `from` and reads what comes back.
std::string Echo(std::uint16_t port, const char* from, RawClient::End& end) {
  RawClient client(port, 0, from);
  client.Send(kEcho);
  return client.ReadAll(10000, &end);
}

class ConnectionLimits : public FaultService {};

// One client address holds as many connections as it may by default; its next one is closed at once without
// an answer, while another address is served as ever. Once one of the first address's connections is gone, it
// is served again.
TEST_F(ConnectionLimits, OneAddressHasAtMostItsLimitOfConnections) {
  constexpr std::size_t kLimit = http::Perimeter::kDefaultConnectionsPerClient;
  const std::size_t filesBefore = CurrentResources().openFiles;
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < kLimit; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    // Accepted ten at a time: the listening socket queues only a few connections not yet accepted.
    if (i % 10 == 9) WaitForOpenFilesAtLeast(filesBefore + 2 * (i + 1));
  }
  ASSERT_GE(WaitForOpenFilesAtLeast(filesBefore + 2 * kLimit), filesBefore + 2 * kLimit);

  RawClient::End end;
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(Echo(port_, "127.0.0.1", end), "");
    EXPECT_NE(end, RawClient::End::kTimeOut);
  }
  EXPECT_TRUE(Echo(port_, "127.0.0.2", end).starts_with("HTTP/1.1 200 OK"));
  // The refused connections hold nothing on the service's side.
  EXPECT_EQ(WaitForOpenFilesAtMost(filesBefore + 2 * kLimit), filesBefore + 2 * kLimit);

  held.pop_back();
  std::string answer;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answer.empty() && std::chrono::steady_clock::now() < giveUp) {
    answer = Echo(port_, "127.0.0.1", end);
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  held.clear();
  EXPECT_LE(WaitForOpenFilesAtMost(filesBefore), filesBefore);
}

}  // namespace
}  // namespace fault
