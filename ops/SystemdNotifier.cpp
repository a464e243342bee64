/*
 * Sends systemd notifications by the sd_notify protocol. The constructor reads NOTIFY_SOCKET; when
 * it names a usable address, it opens an unbound datagram socket and reads the watchdog interval.
 * Notify then sends each message as one datagram without blocking. When the variable is missing or
 * unusable, socket_ stays empty and Notify returns at once.
 */
#include "ops/SystemdNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ops/Journal.h"

namespace ops {

namespace {

std::optional<std::chrono::microseconds> WatchdogFromEnvironment() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return std::nullopt;
  // WATCHDOG_PID names the process meant; a child that inherited the variables is not watched.
  if (const char* pid = std::getenv("WATCHDOG_PID");
      pid && *pid && std::strtol(pid, nullptr, 10) != ::getpid())
    return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(usec, &end, 10);
  // Only a whole positive decimal counts: "30000000" gives 30 s, while "30s" or "0" gives nothing.
  if (*end != '\0' || value == 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  // Only absolute paths and '@' abstract names are accepted, and they must be shorter than
  // sun_path so the copy in Notify fits.
  if (!address || !*address || (address[0] != '/' && address[0] != '@') ||
      std::strlen(address) >= sizeof(sockaddr_un::sun_path))
    return;
  address_ = address;
  socket_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The watchdog interval is read only when the socket opened, so WatchdogInterval is empty
  // whenever Notify cannot send.
  if (socket_) watchdog_ = WatchdogFromEnvironment();
}

void SystemdNotifier::Notify(std::string_view message) const {
  if (!Enabled()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, address_.data(), address_.size());
  // A leading '@' becomes a NUL byte, which selects the abstract namespace.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  // The length counts exactly the name's bytes with no terminator, as abstract names require,
  // since every byte counted is part of the name.
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + address_.size());
  // Never waits: a manager that does not read its socket must not hold the service.
  (void)::sendto(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), length);
}

std::string StatusValue(std::string_view text) {
  return OneLine(text, 1000);
}

}  // namespace ops
