/*
 * Gives a socket's local or peer address as text, through getsockname or getpeername and then
 * inet_ntop. Only IPv4 and IPv6 addresses are written; another family, a negative fd or a failed
 * call gives "".
 */
#include "http/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace http {

namespace {

std::string AddressText(const sockaddr_storage& address) {
  const void* bytes = nullptr;
  if (address.ss_family == AF_INET6)
    bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  else if (address.ss_family == AF_INET)
    bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  char text[INET6_ADDRSTRLEN] = {};
  // INET6_ADDRSTRLEN fits the longest IPv6 text, and so any IPv4 text too.
  return bytes && ::inet_ntop(address.ss_family, bytes, text, sizeof text) ? text : "";
}

template <typename GetName>
std::string NameOf(int fd, GetName getName) {
  sockaddr_storage address{};
  // The length goes in as the storage's full size, and the call sets it to the address's own.
  socklen_t length = sizeof address;
  if (fd < 0 || getName(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return AddressText(address);
}

}  // namespace

std::string LocalAddress(int fd) {
  return NameOf(fd, ::getsockname);
}

std::string PeerAddress(int fd) {
  return NameOf(fd, ::getpeername);
}

}  // namespace http
