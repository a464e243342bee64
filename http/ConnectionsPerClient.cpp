#include "http/ConnectionsPerClient.h"

namespace http {

std::string ConnectionsPerClient::KeyOf(const IpAddress& address) {
  const IpAddress::Bytes& bytes = address.bytes();
  // The IPv4 address in its mapped form, or the first 64 bits of an IPv6 address.
  const std::size_t kept = address.IsIpv4() ? bytes.size() : 8;
  return std::string(reinterpret_cast<const char*>(bytes.data()), kept);
}

bool ConnectionsPerClient::Admit(const std::string& key) {
  rtl::MutexLock lock(mutex_);
  std::size_t& open = open_[key];
  if (open >= limit_) return false;
  ++open;
  return true;
}

void ConnectionsPerClient::Release(const std::string& key) {
  rtl::MutexLock lock(mutex_);
  auto found = open_.find(key);
  if (found == open_.end()) return;
  if (--found->second == 0) open_.erase(found);
}

}  // namespace http
