/*
 * Counts open connections per peer address under one mutex. KeyOf turns a peer into a string key,
 * and the caller passes that same key to Admit when a connection opens and to Release when it
 * closes.
 */
#include "http/ConnectionsPerAddress.h"

#include <netinet/in.h>

namespace http {

std::string ConnectionsPerAddress::KeyOf(const sockaddr_storage& peer) {
  // The family byte comes first, so an IPv4 key and an IPv6 key can never be equal. A family other
  // than these two gives a one-byte key.
  std::string key(1, char(peer.ss_family));
  if (peer.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
  } else if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
  }
  return key;
}

bool ConnectionsPerAddress::Admit(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Using operator[] creates a zero count for an address seen for the first time.
  std::size_t& open = open_[key];
  if (open >= limit_) return false;
  ++open;
  return true;
}

void ConnectionsPerAddress::Release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key);
  // Releasing a key with no count is ignored. Erasing at zero keeps the map limited to addresses
  // that still have connections open.
  if (found == open_.end()) return;
  if (--found->second == 0) open_.erase(found);
}

}  // namespace http
