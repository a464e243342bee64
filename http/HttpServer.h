#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "events/Events.h"
#include "http/Perimeter.h"
#include "http/WebModule.h"

namespace http {

// The HTTP service: listens on the default port (IPv4 and, where the host has it, IPv6 any-address), serves
// each connection on a thread of its own, one request per connection, through a pool of 32 module instances.
class HttpServer {
 public:
  explicit HttpServer(WebModuleClass moduleClass);
  ~HttpServer();  // stops first
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Active() const;
  // Starting throws rtl::Exception with the bind failure message and leaves the service stopped.
  // Stopping closes the listeners, disconnects every open connection and waits for their threads.
  void SetActive(bool active);
  // Stops as a service stop should: new connections are refused at once, the requests already being served
  // are answered, for at most `bound`; then whatever is left is cut as by SetActive(false). False, within
  // kCutGrace after the bound, when a request cut so still runs (a disk that hangs holds it): the service is
  // left active with its threads, which nothing may wait for; the process has to end without them.
  bool StopAfterServing(std::chrono::milliseconds bound);
  // How long the requests cut at the bound have to end.
  static constexpr std::chrono::seconds kCutGrace{2};
  // The first part of a stop, which never waits for a request: closes the listeners, so that new connections
  // are refused at once. The service stays active until SetActive(false) has done the rest, which may run on
  // another thread, as long as nothing else uses the service meanwhile.
  void StopListening();

  std::uint16_t DefaultPort() const;
  void SetDefaultPort(std::uint16_t port);
  void ClearBindings();

  // The port the service listens on while active (the default port, or the one taken for port 0).
  std::uint16_t ListeningPort() const;
  // How long a request's head may take to arrive, and how long its body may stall (30 s unless changed);
  // taken at the next start.
  void SetReadTimeout(std::chrono::milliseconds timeout);
  // The memory that request bodies may take at once, and what each body's request may take besides it
  // (sized from the process's memory limit unless changed); taken at the next start.
  void SetMemoryBudget(std::size_t total, std::size_t workMemoryPerBody);
  // Listen on this one address instead of the IPv4 and IPv6 any-addresses; taken at the next start.
  void SetBindAddress(const std::string& address);

  // The connections being served and the connection threads, while active.
  struct ConnectionCounts {
    std::size_t open = 0;
    std::size_t threads = 0;
    // The memory for request bodies: its size, what is taken, how many requests wait for room now, and how
    // many have waited since the server was made.
    std::size_t bodyMemory = 0;
    std::size_t bodyMemoryInUse = 0;
    std::size_t bodyMemoryWaiting = 0;
    std::uint64_t bodyMemoryWaits = 0;
  };
  ConnectionCounts Connections() const;

  // Where the service publishes its starts and stops, requests and refusals; nowhere unless set. It must
  // outlive the service's use of it.
  void SetEventSink(events::Sink* sink);
  // Who may use the service, how many connections each client may have open at once, and how many connection
  // threads all may take (Perimeter's defaults unless changed: every client, 256 connections each, 512
  // threads, browsers refused). Taken at the next start.
  void SetPerimeter(const Perimeter& perimeter);
  // How long a connection thread beyond those waiting for connections stays idle before it ends (10 s unless
  // changed); taken at the next start.
  void SetThreadIdleTime(std::chrono::milliseconds idleTime);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
