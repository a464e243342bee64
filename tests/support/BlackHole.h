#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtl/UniqueFd.h"

namespace testing_support {

// An address that neither takes nor refuses a connection, as a host that is switched off or behind a firewall
// that drops: a listener whose queue of connections waiting to be accepted is full (one connection of its
// own, never accepted), so that the system drops every further attempt without a word and the client waits.
class BlackHole {
 public:
  BlackHole(const std::string& address, std::uint16_t port)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    int on = 1;
    if (!listener_ || !filler_ || ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener_.Get(), 0) != 0 ||
        ::connect(filler_.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
      throw std::runtime_error("cannot make a black hole at " + address);
  }

 private:
  rtl::UniqueFd listener_;
  rtl::UniqueFd filler_;
};

}  // namespace testing_support
