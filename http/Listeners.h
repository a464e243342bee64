#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Exception.h"
#include "rtl/UniqueFd.h"

namespace http {

// A listening socket that could not be made. The message is "ソケットをバインドできませんでした。" and a
// sentence with the cause: for a port in use the sentence the window has always shown
// ("アドレスとポートは既に 使われています。"), for every other cause (no permission for a port below the
// unprivileged ones, an address not of this machine, a name that is not an address, ...) its own, naming the
// port or the address.
class EBindError : public rtl::Exception {
 public:
  EBindError(const std::string& message, std::string endpoint, bool inUse)
      : rtl::Exception(message), endpoint_(std::move(endpoint)), inUse_(inUse) {}
  // "0.0.0.0:8080", "[::1]:9180", or the address as given when it is not one.
  const std::string& Endpoint() const { return endpoint_; }
  bool InUse() const { return inUse_; }

 private:
  std::string endpoint_;
  bool inUse_;
};

// Opens the listening sockets of one start: the IPv4 any-address and, where the host has IPv6, the IPv6
// any-address (IPv6 only, so both take the same port), backlog 15. Port 0 takes a free port for both.
// Any failure closes what was opened and throws EBindError.
std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port);
// One listening socket on `address` (IPv4 or IPv6 text, never a name), otherwise the same.
std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port, const std::string& address);

// The local port a socket is bound to.
std::uint16_t LocalPort(int fd);

}  // namespace http
