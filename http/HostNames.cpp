#include "http/HostNames.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "http/ListEntries.h"
#include "rtl/AsciiText.h"
#include "rtl/Exception.h"

namespace http {

namespace {

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = rtl::AsciiLower(c);
  while (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
  return lowered;
}

// The host part of a Host value: an address in brackets, or what comes before a port.
std::optional<std::string_view> HostPart(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t closing = host.find(']');
    if (closing == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(closing + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    return host.substr(1, closing - 1);
  }
  const std::size_t colon = host.find(':');
  // More than one colon: an IPv6 address without brackets, which no client sends.
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return host.substr(0, colon);
}

bool IsAddressOfThisMachine(const IpAddress& address, int socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    const std::optional<IpAddress> own = IpAddress::Of(local);
    if (own && *own == address) return true;
  }
  // Another address of this machine: asked only for an address that is not the connection's own.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    sockaddr_storage interfaceAddress{};
    if (entry->ifa_addr->sa_family == AF_INET)
      std::copy_n(reinterpret_cast<const char*>(entry->ifa_addr), sizeof(sockaddr_in),
                  reinterpret_cast<char*>(&interfaceAddress));
    else if (entry->ifa_addr->sa_family == AF_INET6)
      std::copy_n(reinterpret_cast<const char*>(entry->ifa_addr), sizeof(sockaddr_in6),
                  reinterpret_cast<char*>(&interfaceAddress));
    else
      continue;
    const std::optional<IpAddress> found = IpAddress::Of(interfaceAddress);
    if (found && *found == address) return true;
  }
  return false;
}

}  // namespace

HostNames HostNames::Parse(std::string_view list) {
  HostNames names;
  for (const std::string_view entry : ListEntries(list)) {
    const std::string_view bare =
        entry.starts_with('[') && entry.ends_with(']') ? entry.substr(1, entry.size() - 2) : entry;
    if (const std::optional<IpAddress> address = IpAddress::Parse(bare)) {
      names.addresses_.push_back(*address);
      continue;
    }
    const std::string name = Lowered(entry);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameCharacter) || name.starts_with('.') ||
        name.find("..") != std::string::npos)
      throw rtl::EConvertError("'" + std::string(entry) + "' はホスト名でも IP アドレスでもありません");
    names.names_.push_back(name);
  }
  return names;
}

bool HostNames::Includes(std::string_view host, int socket) const {
  const std::optional<std::string_view> part = HostPart(host);
  if (!part || part->empty()) return false;
  if (const std::optional<IpAddress> address = IpAddress::Parse(*part)) {
    // An IPv6 address counts only in brackets, as a Host value writes it.
    if (!address->IsIpv4() && !host.starts_with('[')) return false;
    return std::find(addresses_.begin(), addresses_.end(), *address) != addresses_.end() ||
           IsAddressOfThisMachine(*address, socket);
  }
  const std::string name = Lowered(*part);
  // Browsers and resolvers take "localhost" for this machine without asking DNS, so no page can be given it.
  return name == "localhost" || std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace http
