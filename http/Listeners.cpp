#include "http/Listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "rtl/Exception.h"

namespace http {

namespace {

constexpr int kBacklog = 15;
constexpr const char* kBindFailure =
    "ソケットをバインドできませんでした。アドレスとポートは既に使われています。";

// Linux's SO_REUSEADDR never lets two listeners share a port; it only lets this one bind while connections
// it closed itself are in TIME_WAIT, which every stop and start after serving needs. SO_REUSEPORT would let
// a second listener share the port, so it stays off.
bool SetReuseOptions(int fd) {
  int on = 1, off = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off) == 0;
}

rtl::UniqueFd Listen(int family, std::uint16_t port, const void* at = nullptr) {
  rtl::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || !SetReuseOptions(socket.Get())) throw rtl::Exception(kBindFailure);
  int bound;
  if (family == AF_INET6) {
    int on = 1;
    if (::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
      throw rtl::Exception(kBindFailure);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (at) std::memcpy(&address.sin6_addr, at, sizeof address.sin6_addr);
    address.sin6_port = htons(port);
    bound = ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (at) std::memcpy(&address.sin_addr, at, sizeof address.sin_addr);
    address.sin_port = htons(port);
    bound = ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(socket.Get(), kBacklog) != 0) throw rtl::Exception(kBindFailure);
  return socket;
}

bool HostHasIpv6() {
  rtl::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return bool(probe);
}

}  // namespace

std::uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port, const std::string& address) {
  in6_addr bytes{};
  std::vector<rtl::UniqueFd> listeners;
  if (::inet_pton(AF_INET, address.c_str(), &bytes) == 1)
    listeners.push_back(Listen(AF_INET, port, &bytes));
  else if (::inet_pton(AF_INET6, address.c_str(), &bytes) == 1)
    listeners.push_back(Listen(AF_INET6, port, &bytes));
  else
    throw rtl::Exception(kBindFailure);
  return listeners;
}

std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port) {
  std::vector<rtl::UniqueFd> listeners;  // closes those already open when a later one throws
  listeners.push_back(Listen(AF_INET, port));
  if (HostHasIpv6()) listeners.push_back(Listen(AF_INET6, port == 0 ? LocalPort(listeners[0].Get()) : port));
  return listeners;
}

}  // namespace http
