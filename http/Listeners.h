#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtl/UniqueFd.h"

namespace http {

// Opens the listening sockets of one start: the IPv4 any-address and, where the host has IPv6, the IPv6
// any-address (IPv6 only, so both take the same port), backlog 15. Port 0 takes a free port for both.
// Any failure closes what was opened and throws rtl::Exception with the bind failure message.
std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port);
// One listening socket on `address` (IPv4 or IPv6 text), otherwise the same.
std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port, const std::string& address);

// The local port a socket is bound to.
std::uint16_t LocalPort(int fd);

}  // namespace http
