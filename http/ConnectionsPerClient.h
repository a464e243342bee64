#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "http/IpAddress.h"
#include "rtl/Mutex.h"

namespace http {

// The open connections of each client, so that one client (or one address behind which many hide) cannot
// take every thread and descriptor of the service. A client is an IPv4 address, or an IPv6 /64: one machine
// on IPv6 commonly has a whole /64 to take addresses from. Safe for use from several threads.
class ConnectionsPerClient {
 public:
  // The client an address belongs to, as a key.
  static std::string KeyOf(const IpAddress& address);

  explicit ConnectionsPerClient(std::size_t limit) : limit_(limit) {}

  // Counts one more connection of `key`; false, counting nothing, when the client already has `limit`.
  bool Admit(const std::string& key);
  void Release(const std::string& key);

 private:
  const std::size_t limit_;
  rtl::Mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_ GUARDED_BY(mutex_);
};

}  // namespace http
