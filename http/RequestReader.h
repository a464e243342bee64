#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace http {

// The raw parts of one request as read from the connection.
struct RawRequest {
  std::string method;  // upper-cased
  std::string target;  // as sent
  std::string body;    // the bytes of the body, chunked encoding removed
};

enum class ReadOutcome {
  kComplete,
  kDrop,        // unreadable, incomplete in time, or the client went: close without an answer
  kBadRequest,  // HTTP/1.1 without Host: 400
  kTooLarge,    // a body over the limit, declared or received in chunks: 413 before reading the rest
};

struct ReadLimits {
  std::chrono::milliseconds timeout;  // for the whole head, and for each wait for more of the body
  std::uint64_t maxBody;
};

// Reads one request from a connection. One reader per connection thread, so its buffer is reused.
class RequestReader {
 public:
  static constexpr std::size_t kMaxLineLength = 16384;
  static constexpr std::size_t kMaxHeaderLines = 1025;

  ReadOutcome Read(int fd, const ReadLimits& limits, RawRequest& request);

 private:
  // Received bytes; left uninitialised, so that an idle connection's thread touches no more of it than
  // the bytes that arrive.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace http
