#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "rtl/LargeBuffer.h"
#include "rtl/MemoryBudget.h"

namespace http {

// The raw parts of one request as read from the connection. What it holds is the request's own: its memory
// goes back when the request ends.
struct RawRequest {
  std::string method;  // upper-cased
  std::string target;  // as sent
  // When its head was whole: the request's time-outs count from then.
  std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now();
  // The share of the memory budget that the body and the request's handling may take.
  rtl::MemoryBudget::Grant memory;
  // The body's bytes, chunked encoding removed, followed by a NUL byte (so that it can be parsed in place).
  rtl::LargeBuffer bodyBuffer;
  std::size_t bodySize = 0;
  // Bytes that came after the request (another request sent behind it); they are not read.
  bool followedByMore = false;
  // What of the head tells where the request comes from: a browser's headers (Origin, or any Sec-Fetch-*),
  // and the Host header (the first one's value, and how many there were).
  bool browserHeaders = false;
  std::string host;
  std::size_t hostHeaders = 0;
  // Why the request was refused after its head, when it was.
  std::string_view refusal;
  // Everything read from the connection for this request so far, head included: what a request cut short
  // had sent of itself.
  std::uint64_t bytesReceived = 0;

  std::span<char> body() {
    return bodyBuffer.data() ? std::span(bodyBuffer.data(), bodySize) : std::span(none, 0);
  }
  std::string_view bodyText() const {
    return bodyBuffer.data() ? std::string_view(bodyBuffer.data(), bodySize) : std::string_view();
  }

 private:
  char none[1] = {};  // the empty body, with its NUL
};

enum class ReadOutcome {
  kComplete,
  kDrop,         // unreadable, incomplete in time, or the client went: close without an answer
  kBadRequest,   // HTTP/1.1 without Host: 400
  kTooLarge,     // a body over the limit, declared or received in chunks: 413 before reading the rest
  kNoMemory,     // the budget had no room for the body within the time-out: 503, try again later
  kRefused,      // refused by the head check for `refusal`, before the body was read
  kProxyHeader,  // a PROXY header where a request should begin: close without an answer
};

// Decides once a request's head has been read whether it is refused, before its body is read: the cause, or
// empty.
using HeadCheck = std::function<std::string_view(const RawRequest&)>;

class BodyPace;

struct ReadLimits {
  // For the whole head, each wait for more of the body, and for memory. Besides, from kSlowBodyGrace after
  // the head a body must keep up kMinBodyRate, so that a byte now and then does not hold the connection and
  // the body's memory for ever; what it sent ahead of that rate counts for at most `timeout`.
  std::chrono::milliseconds timeout;
  static constexpr std::chrono::seconds kSlowBodyGrace{30};
  static constexpr std::size_t kMinBodyRate = 1024;  // bytes a second
  std::uint64_t maxBody;
  // What handling a request with a body may take besides the body, granted with it.
  std::size_t workMemory = 0;
};

// Reads one request from a connection. A body is read only once the budget has granted its memory (a
// declared length at once, a chunked body step by step as it grows); until then it waits in the socket.
class RequestReader {
 public:
  static constexpr std::size_t kMaxLineLength = 16384;
  static constexpr std::size_t kMaxHeaderLines = 1025;

  explicit RequestReader(rtl::MemoryBudget& budget) : budget_(budget) {}

  // The head must be whole by `headDeadline`, counted from when the connection was accepted.
  ReadOutcome Read(int fd, const ReadLimits& limits, std::chrono::steady_clock::time_point headDeadline,
                   RawRequest& request, const HeadCheck& check = {});

 private:
  // The rest of a body of `length` bytes, of which `received` came with the head.
  ReadOutcome ReadDeclaredBody(int fd, const ReadLimits& limits, std::size_t length, bool expectsContinue,
                               std::string_view received, BodyPace& pace, RawRequest& request);

  rtl::MemoryBudget& budget_;
};

}  // namespace http
