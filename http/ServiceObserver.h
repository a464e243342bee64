#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace http {

// What a service tells its owner about itself: when it starts and stops listening. Calls come from the thread
// that starts or stops it; an implementation returns quickly.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
  // The addresses listened on ("0.0.0.0", "::") and the port.
  virtual void ServiceStarted(const std::vector<std::string>& addresses, std::uint16_t port) = 0;
  virtual void ServiceStopped(std::uint16_t port) = 0;
};

}  // namespace http
