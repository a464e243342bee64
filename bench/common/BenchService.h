#pragma once

// What the benchmark servers share: the port argument, the stop signals, a display that shows nothing, and
// running the service with the real web module until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "events/Events.h"
#include "http/HttpServer.h"
#include "web/WebModule1.h"

namespace bench {

inline std::optional<std::uint16_t> PortArgument(const char* text) {
  const int port = std::atoi(text);
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Blocks the stop signals; call it before any thread is made, so that every thread inherits the mask and
// only sigwait receives them.
inline sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

inline void ServeUntilStopped(std::uint16_t port, const sigset_t& stopSignals) {
  http::HttpServer server(&web::NewWebModule1);
  server.SetDefaultPort(port);
  server.SetActive(true);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.SetActive(false);
}

// The benchmarks have no window.
class NoDisplay : public events::Sink {
 public:
  void Publish(const events::Event&) override {}
};

}  // namespace bench
