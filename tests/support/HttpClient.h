#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "rtl/UniqueFd.h"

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

// One client connection to the loopback, for requests sent in parts and connections held open.
class HttpConnection {
 public:
  // Connects to 127.0.0.1:port, or [::1]:port. Throws std::runtime_error on connect failure.
  explicit HttpConnection(std::uint16_t port, bool ipv6 = false);
  // Connects to 127.0.0.1:port from the loopback address `from` ("127.0.0.2"; the whole of 127/8 is this
  // machine's), or to [::1]:port from an IPv6 `from`.
  HttpConnection(std::uint16_t port, const std::string& from);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends what it can; returns false when the server has closed or reset the connection.
  bool Send(std::string_view bytes);
  // Reads until the server closes. Throws std::runtime_error when it does not within the time-out.
  HttpAnswer ReadAnswer(int timeoutSeconds = 30);
  // Reads until at least `count` bytes are there or the server closes; returns what it read.
  std::string ReadAtLeast(std::size_t count, int timeoutSeconds = 30);
  // Closes with a reset, as a client that gives up abruptly: the server's next write to it fails.
  void Reset();
  int Descriptor() const { return fd_.Get(); }

 private:
  rtl::UniqueFd fd_;
};

// Whether the host can make IPv6 sockets.
bool HostHasIpv6();

// Sends `bytes` as they stand to 127.0.0.1:port, half-closes nothing, and reads until the server closes
// (the service closes every connection after its answer). Throws std::runtime_error on connect failure.
HttpAnswer SendRaw(std::uint16_t port, std::string_view bytes, int timeoutSeconds = 30);
// The same from the loopback address `from`.
HttpAnswer SendRawFrom(const std::string& from, std::uint16_t port, std::string_view bytes,
                       int timeoutSeconds = 30);

// A GET with Host header.
HttpAnswer Get(std::uint16_t port, std::string_view target);
// The same from another loopback address.
HttpAnswer GetFrom(const std::string& fromAddress, std::uint16_t port, std::string_view target);
// A request with a Content-Length body.
HttpAnswer Send(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body);

// A TCP port on the loopback that nothing listens on at the moment of asking.
std::uint16_t FreePort();

}  // namespace testing_support
