/*
 * Opens the service's listening TCP sockets and turns every failure into an EBindError whose
 * message names the cause, the port or the address. OpenListeners either parses one address,
 * trying IPv4 before IPv6, or binds the IPv4 any-address and, when an IPv6 socket can be made, the
 * IPv6 any-address too. Listen makes each socket in a fixed order: reuse options, IPv6-only for
 * IPv6, bind, then listen. On any failure it hands errno to BindFailed, which marks only
 * EADDRINUSE as in use.
 */
#include "http/Listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "http/PortHolder.h"
#include "rtl/BracketedHost.h"
#include "rtl/Exception.h"

namespace http {

namespace {

constexpr int kBacklog = 15;
constexpr std::string_view kBindFailure = "ソケットをバインドできませんでした。";

std::string Endpoint(const std::string& address, std::uint16_t port) {
  return rtl::BracketedHost(address) + ":" + std::to_string(port);
}

// The first port that any user may bind (Linux's net.ipv4.ip_unprivileged_port_start).
int FirstUnprivilegedPort() {
  // An unreadable file or a non-number leaves the stream failed, and the usual 1024 is returned.
  std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int port = 1024;
  setting >> port;
  return setting ? port : 1024;
}

[[noreturn]] void BindFailed(int error, const std::string& address, std::uint16_t port) {
  const std::string endpoint = Endpoint(address, port);
  const std::string where = "アドレス " + address + " のポート " + std::to_string(port);
  std::string cause;
  switch (error) {
    case EADDRINUSE:
      throw EBindError(
          std::string(kBindFailure) + "アドレスとポートは既に使われています。" + PortHolderText(port),
          endpoint, true);
    // Below the unprivileged start, for example port 80 against 1024, the message explains the
    // privilege rule; otherwise it only names the address and port.
    case EACCES:
      cause = port < FirstUnprivilegedPort()
                  ? "ポート " + std::to_string(port) + " を使う権限がありません (" +
                        std::to_string(FirstUnprivilegedPort()) +
                        " 未満のポートは root か CAP_NET_BIND_SERVICE を持つプログラムだけが使えます)。"
                  : where + " を使う権限がありません。";
      break;
    case EADDRNOTAVAIL:
      cause = "アドレス " + address + " はこのマシンのアドレスではありません (ポート " +
              std::to_string(port) + ")。";
      break;
    case EAFNOSUPPORT:
      cause = "このマシンでは IPv6 が使えません (" + where + ")。";
      break;
    default:
      cause = where + ": " + std::strerror(error) + "。";
  }
  throw EBindError(std::string(kBindFailure) + cause, endpoint, false);
}

// Linux's SO_REUSEADDR never lets two listeners share a port; it only lets this one bind while connections
// it closed itself are in TIME_WAIT, which every stop and start after serving needs. SO_REUSEPORT would let
// a second listener share the port, so it stays off.
bool SetReuseOptions(int fd) {
  int on = 1, off = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off) == 0;
}

rtl::UniqueFd Listen(int family, std::uint16_t port, const void* at = nullptr) {
  char text[INET6_ADDRSTRLEN] = {};
  const in6_addr any = in6addr_any;
  const in_addr_t anyV4 = htonl(INADDR_ANY);
  ::inet_ntop(family,
              at                   ? at
              : family == AF_INET6 ? static_cast<const void*>(&any)
                                   : &anyV4,
              text, sizeof text);
  const std::string addressText = text;
  rtl::UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A failed socket() reaches BindFailed too, for example as EAFNOSUPPORT when IPv6 is missing.
  if (!socket || !SetReuseOptions(socket.Get())) BindFailed(errno, addressText, port);
  int bound;
  if (family == AF_INET6) {
    // IPv6-only keeps the IPv6 any-address off the IPv4 port, which the IPv4 listener already
    // holds, so both sockets can bind the same port number.
    int on = 1;
    if (::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
      BindFailed(errno, addressText, port);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    // `at` holds as many bytes as this family's address. The IPv4 branch below copies only the
    // first 4.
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
  // errno comes from whichever of bind or listen failed.
  if (bound != 0 || ::listen(socket.Get(), kBacklog) != 0) BindFailed(errno, addressText, port);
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
  // 0 when the socket's address cannot be read.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port, const std::string& address) {
  // in6_addr has room for either family's address.
  in6_addr bytes{};
  std::vector<rtl::UniqueFd> listeners;
  if (::inet_pton(AF_INET, address.c_str(), &bytes) == 1)
    listeners.push_back(Listen(AF_INET, port, &bytes));
  else if (::inet_pton(AF_INET6, address.c_str(), &bytes) == 1)
    listeners.push_back(Listen(AF_INET6, port, &bytes));
  else
    throw EBindError(
        std::string(kBindFailure) + "\"" + address +
            "\" は IP アドレスではありません。127.0.0.1 や ::1 のようにアドレスで書いてください (ポート " +
            std::to_string(port) + ")。",
        address, false);
  return listeners;
}

std::vector<rtl::UniqueFd> OpenListeners(std::uint16_t port) {
  std::vector<rtl::UniqueFd> listeners;  // closes those already open when a later one throws
  listeners.push_back(Listen(AF_INET, port));
  // With port 0 the kernel picks the IPv4 listener's port, say 40123, and the IPv6 listener then
  // binds 40123 as well.
  if (HostHasIpv6()) listeners.push_back(Listen(AF_INET6, port == 0 ? LocalPort(listeners[0].Get()) : port));
  return listeners;
}

}  // namespace http
