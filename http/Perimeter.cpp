#include "http/Perimeter.h"

#include "http/RefusalCauses.h"
#include "http/RequestReader.h"

namespace http {

bool Perimeter::Allows(const IpAddress& client) const {
  // This machine itself, as its own watchdog probes the port and its administrator tries the service.
  return allowedClients.Empty() || allowedClients.Contains(client) || client.IsLoopback();
}

std::string_view Perimeter::RefusalOf(const RawRequest& head, int socket) const {
  if (refuseBrowsers && head.browserHeaders) return refusal::kBrowser;
  // A request without a Host (HTTP/1.0, a balancer's check) cannot have come from a browser's page, which
  // always names the host it asks.
  if (!hosts.Empty() && head.hostHeaders > 0 && (head.hostHeaders > 1 || !hosts.Includes(head.host, socket)))
    return refusal::kHost;
  return {};
}

std::string_view Perimeter::RefusalText(std::string_view cause) {
  if (cause == refusal::kBrowser) return "ブラウザからの要求には応じません。";
  return "このホスト名への要求には応じません。";
}

}  // namespace http
