#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// One request that was read and answered.
struct ServedRequest {
  std::string_view method;
  std::string_view path;  // percent-decoded
  int status = 0;
  std::size_t bodyBytes = 0;  // the request body as received
  std::chrono::steady_clock::duration elapsed{};
};

// What a service tells its owner about itself. Starts and stops are told on the thread that makes them,
// requests on their connection threads; an implementation returns quickly and never throws.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
  // The addresses listened on ("0.0.0.0", "::") and the port.
  virtual void ServiceStarted(const std::vector<std::string>& addresses, std::uint16_t port) = 0;
  virtual void ServiceStopped(std::uint16_t port) = 0;
  // A request has been read and is about to be answered; RequestEnded follows once it has been written.
  virtual void RequestBegun() {}
  virtual void RequestEnded(const ServedRequest&) {}
  // Each answer written, with its status, also one written before its request reached a module (a 400, a
  // 413, a 503 for want of memory).
  virtual void Answered(int /*status*/) {}
  // A request (method and decoded path) failed with a message that its client is not shown; the page names
  // `incident` instead.
  virtual void RequestFailed(std::string_view /*incident*/, const std::exception&,
                             std::string_view /*method*/, std::string_view /*path*/) {}
  // A client was turned away instead of being served, for `cause` (a short fixed word such as "browser",
  // "client-not-allowed", "patient-reads", "memory"): a connection closed at accept or a request refused with
  // a 4xx or 503. Every refusal is counted; the journal hears of it at most once a minute per cause and
  // client. `client` is the address the refusal is about (the proxied client's behind a trusted proxy).
  virtual void Refused(std::string_view /*cause*/, std::string_view /*client*/) {}
  // A stop reached its bound while this request was still arriving: its connection was cut, unanswered.
  // `path` is as sent (not decoded), `bytesReceived` what had come of the request, head included.
  virtual void RequestCut(std::string_view /*client*/, std::string_view /*method*/, std::string_view /*path*/,
                          std::uint64_t /*bytesReceived*/) {}
};

}  // namespace http
