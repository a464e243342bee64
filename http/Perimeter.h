#pragma once

#include <cstddef>
#include <string_view>

#include "http/HostNames.h"
#include "http/IpAddress.h"

namespace http {

struct RawRequest;

// Who may use a service, and what it takes from whom. The ward clients speak plain HTTP without a login; so
// the service is closed to what is not one of them: a browser (whose pages, from any web site, could
// otherwise read patients and file pictures), a host name that is not this server's (a name made to lead
// here), a client outside the allowed addresses. Behind a trusted proxy, the client is the one the proxy
// names, for all of it.
struct Perimeter {
  static constexpr std::size_t kDefaultConnectionsPerClient = 256;
  // Well above what the ward's clients use at once (the 32 module instances bound the requests being handled;
  // the other threads wait for slow clients), above one client's share of connections, so that no one client
  // takes them all, and far below the thousands that would crowd the machine.
  static constexpr std::size_t kDefaultConnectionThreads = 512;

  // The clients that may connect; every one when empty. This machine's loopback addresses (127.0.0.1, ::1)
  // and a trusted proxy's own connections (its health checks) are allowed too.
  AddressRanges allowedClients;
  // The proxies whose connections begin with a PROXY header naming the client; none when empty.
  AddressRanges trustedProxies;
  // The names clients use for this server; any name when empty.
  HostNames hosts;
  // How many connections one client (an IPv4 address, an IPv6 /64) may have open at once.
  std::size_t connectionsPerClient = kDefaultConnectionsPerClient;
  // How many connection threads the service may have at once, whoever the clients are: so that no crowd of
  // slow clients makes thousands. Connections beyond wait in the listening queue.
  std::size_t connectionThreads = kDefaultConnectionThreads;
  // Refuse requests with a browser's headers (Origin, Sec-Fetch-*).
  bool refuseBrowsers = true;

  // Whether `client` may connect.
  bool Allows(const IpAddress& client) const;
  // The cause for which a request is refused once its head has been read, or empty when it is not.
  // `socket` is its connection.
  std::string_view RefusalOf(const RawRequest& head, int socket) const;
  // The text a refused request is answered with.
  static std::string_view RefusalText(std::string_view cause);
};

}  // namespace http
