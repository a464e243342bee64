#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace testing_support {

// One parsed answer. `received` is false when the server closed without sending anything.
struct HttpAnswer {
  bool received = false;
  std::string raw;         // every byte received
  std::string statusLine;  // without CR LF
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Sends `bytes` as they stand to 127.0.0.1:port, half-closes nothing, and reads until the server closes
// (the service closes every connection after its answer). Throws std::runtime_error on connect failure.
HttpAnswer SendRaw(std::uint16_t port, std::string_view bytes, int timeoutSeconds = 30);

// A GET with Host header.
HttpAnswer Get(std::uint16_t port, std::string_view target);
// A request with a Content-Length body.
HttpAnswer Send(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body);

// A TCP port on the loopback that nothing listens on at the moment of asking.
std::uint16_t FreePort();

}  // namespace testing_support
