#pragma once

#include <string>

namespace http {

// The address a socket is bound to, and the one of its peer, as text ("0.0.0.0", "192.0.2.7", "::1"); ""
// when it cannot be read or is not an internet address.
std::string LocalAddress(int fd);
std::string PeerAddress(int fd);

}  // namespace http
