#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace http {

// The open connections of each client address, so that one client (or one address behind which many hide)
// cannot take every thread and descriptor of the service. Safe for use from several threads.
class ConnectionsPerAddress {
 public:
  static constexpr std::size_t kDefaultLimit = 256;

  // The address of a peer as a key: its family and its bytes, without the port.
  static std::string KeyOf(const sockaddr_storage& peer);

  explicit ConnectionsPerAddress(std::size_t limit) : limit_(limit) {}

  // Counts one more connection from `key`; false, counting nothing, when the address already has `limit`.
  bool Admit(const std::string& key);
  void Release(const std::string& key);

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace http
