#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>

#include "ops/SystemdNotifier.h"

namespace ops {

// True when a connection to the loopback on `port` is accepted within `deadline`.
bool AcceptsConnections(std::uint16_t port, std::chrono::milliseconds deadline);

// Sends systemd's WATCHDOG=1 at half the interval it asks for, from the UI thread (so a stuck event loop is
// noticed too), as long as the client service is deliberately stopped or still accepts connections.
class Watchdog : public QObject {
  Q_OBJECT

 public:
  // `listeningPort` gives the port the service listens on, or nothing when it is stopped.
  Watchdog(const SystemdNotifier& notifier, std::function<std::optional<std::uint16_t>()> listeningPort);

 private:
  void Check();

  const SystemdNotifier& notifier_;
  std::function<std::optional<std::uint16_t>()> listeningPort_;
  QTimer timer_;
};

}  // namespace ops
