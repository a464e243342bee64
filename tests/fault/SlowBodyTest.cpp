#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/RequestReader.h"
#include "tests/fault/FaultService.h"
#include "tests/fault/RawClient.h"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;

struct Trickled {
  bool cut = false;             // the service closed the connection before the body was whole
  Clock::duration afterHead{};  // when it did, or when the answer came
  std::string answer;
};

// Sends a body of `length` bytes to the echo, `burst` of them at once and then `perSecond` bytes a second,
// and watches for the service closing the connection; gives up after `patience`.
Trickled Trickle(std::uint16_t port, std::size_t length, std::size_t burst, std::size_t perSecond,
                 std::chrono::seconds patience) {
  RawClient client(port);
  client.Send("POST /ReverseString?Request=abc HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(length) + "\r\n\r\n");
  const auto head = Clock::now();
  Trickled result;
  client.Send(std::string(burst, 'x'));
  std::size_t sent = burst;
  while (sent < length && Clock::now() - head < patience) {
    const std::size_t now = std::min(perSecond, length - sent);
    if (!client.SendWithoutWaiting(std::string(now, 'x'))) break;
    sent += now;
    pollfd waiting{client.Descriptor(), POLLIN, 0};
    if (::poll(&waiting, 1, 1000) > 0) break;  // the service closed it (or answered)
  }
  result.answer = client.ReadAll(sent < length ? 1000 : 10000);
  result.afterHead = Clock::now() - head;
  result.cut = result.answer.empty();
  return result;
}

class SlowBody : public FaultService {};

// A body that comes at 100 bytes a second is cut once it has fallen behind a kilobyte a second, counted from
// 30 s after the head: after about 33 s. So is one that sends 200 KiB at once and then a byte a second: what
// it sent ahead counts for no more than the 30 s a body may stall, so it is cut about 30 s later, not
// 200 s. One at 1.5 kilobytes a second, which keeps up, is read whole and answered, though it takes longer.
TEST_F(SlowBody, ABodyBelowTheMinimumRateIsCutAfterTheGrace) {
  auto fast = std::async(std::launch::async,
                         [&] { return Trickle(port_, 60000, 0, 1536, std::chrono::seconds(90)); });
  auto burst = std::async(std::launch::async,
                          [&] { return Trickle(port_, 400000, 200 * 1024, 1, std::chrono::seconds(90)); });
  const Trickled slow = Trickle(port_, 100000, 0, 100, std::chrono::seconds(90));
  for (const Trickled& cut : std::vector<Trickled>{slow, burst.get()}) {
    EXPECT_TRUE(cut.cut) << cut.answer;
    EXPECT_GE(cut.afterHead, http::ReadLimits::kSlowBodyGrace);
    EXPECT_LT(cut.afterHead, std::chrono::seconds(60));  // a bound against hanging only
  }
  const Trickled kept = fast.get();
  EXPECT_FALSE(kept.cut);
  EXPECT_NE(kept.answer.find(R"({"Result":"cba"})"), std::string::npos) << kept.answer;
  RecordProperty("slow_cut_after_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(slow.afterHead).count()));
}

}  // namespace
}  // namespace fault
