#include <chrono>
#include <string>
#include <thread>

#include "tests/fault/FaultService.h"
#include "tests/fault/RawClient.h"

namespace fault {
namespace {

// The length the answer's head declares and the length of what follows the head; -1 when there is no head.
std::pair<long, long> DeclaredAndReceived(const std::string& answer) {
  const auto headEnd = answer.find("\r\n\r\n");
  const auto length = answer.find("Content-Length: ");
  if (headEnd == std::string::npos || length == std::string::npos) return {-1, -1};
  return {std::stol(answer.substr(length + 16)), long(answer.size() - headEnd - 4)};
}

class AnswerDelivery : public FaultService {};

// A client that sends a second request behind the first and reads slowly, through a small receive buffer:
// the second request stays unread by the service, and the answer to the first, about 16 KB, is still on its
// way when the service is done with the connection. The client gets all of it and an orderly end.
TEST_F(AnswerDelivery, BytesSentBehindARequestDoNotCostTheAnswer) {
  const std::string first =
      "GET /ReverseString?Request=" + std::string(16000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "GET /ReverseString?Request=b HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    RawClient client(port_, 2048);
    client.Send(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the service reads the first alone
    client.Send(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and answers meanwhile
    RawClient::End end;
    const std::string answer = client.ReadAll(10000, &end);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 100);
    const auto [declared, received] = DeclaredAndReceived(answer);
    EXPECT_EQ(received, declared);
    EXPECT_GT(declared, 16000);
    EXPECT_EQ(end, RawClient::End::kOrderly);
  }
}

// A body declared larger than the service takes is refused with 413 before it is read; the client goes on
// sending it for a while before it looks for an answer. It finds the whole 413 and an orderly end.
TEST_F(AnswerDelivery, ARefusedBodysRestDoesNotCostThe413) {
  RawClient client(port_);
  const std::string chunk(65536, 'x');
  client.Send("POST /PictureTransfer HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n" + chunk);
  const auto sendUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < sendUntil && client.SendWithoutWaiting(chunk))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RawClient::End end;
  const std::string answer = client.ReadAll(10000, &end);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  const auto [declared, received] = DeclaredAndReceived(answer);
  EXPECT_EQ(declared, 0);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(end, RawClient::End::kOrderly);
}

}  // namespace
}  // namespace fault
