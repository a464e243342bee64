#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "rtl/UniqueFd.h"

namespace ops {

// Tells systemd how the service is (READY=1, STATUS=…, STOPPING=1, WATCHDOG=1) by the sd_notify protocol: one
// datagram per message to the socket that systemd names in NOTIFY_SOCKET. Without that variable, as outside
// systemd, it does nothing. A datagram that cannot be sent is lost; the service goes on.
class SystemdNotifier {
 public:
  SystemdNotifier();

  bool Enabled() const { return socket_.Get() >= 0; }
  // Lines "NAME=value" separated by line feeds.
  void Notify(std::string_view message) const;
  // How often systemd expects WATCHDOG=1 (WATCHDOG_USEC), when it watches this process.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

 private:
  rtl::UniqueFd socket_;
  std::string address_;  // the socket's path; a leading '@' names the abstract namespace
  std::optional<std::chrono::microseconds> watchdog_;
};

// The STATUS= value: one line, without line feeds, so that it stays one field.
std::string StatusValue(std::string_view text);

}  // namespace ops
