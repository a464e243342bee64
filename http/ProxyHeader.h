#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/IpAddress.h"

namespace http {

// The header with which a proxy (HAProxy's send-proxy-v2) tells the server whose connection it passes on:
// the binary version 2 of the PROXY protocol, ahead of the request's first byte. Only its addresses are
// used; the TLVs after them are skipped.
class ProxyHeader {
 public:
  // The fixed part: the signature, version and command, family, and the length of the rest.
  static constexpr std::size_t kFixedSize = 16;
  // The addresses and TLVs after it; a longer header is refused unread.
  static constexpr std::size_t kMaxRest = 1024;

  enum class Outcome {
    kClient,   // the proxy passes on a TCP client's connection: `client` is its address
    kLocal,    // the proxy's own connection (its health check): the proxy is the client
    kInvalid,  // not a version 2 header, or one cut short, too long or for a datagram
    kNothing,  // the connection ended, or sent nothing in time
  };
  struct Result {
    Outcome outcome = Outcome::kNothing;
    IpAddress client;
  };

  // Reads the header, and nothing after it, by `deadline`.
  static Result Read(int fd, std::chrono::steady_clock::time_point deadline);
  // The meaning of a whole header (the fixed part and as much of the rest as it declares).
  static Result Parse(std::span<const std::uint8_t> header);
  // Whether the first bytes of a connection are those of a PROXY header, of version 2 or of the text
  // version 1: what a client that is no trusted proxy must not send.
  static bool BeginsOne(std::string_view firstBytes);
};

}  // namespace http
