#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtl/UniqueFd.h"

namespace host_testing {

// A server that poses as PostgreSQL on the loopback to harvest passwords, as one at a database's address in
// the ward's network could: it declines encryption ('N' to an SSL or GSS request), asks for the password in
// clear text (AuthenticationCleartextPassword), writes down what it receives, and lets the client in, so that
// the client takes the connection for a good one. It holds each connection open until the client closes it.
class ClearTextPasswordServer {
 public:
  ClearTextPasswordServer();
  ~ClearTextPasswordServer();
  ClearTextPasswordServer(const ClearTextPasswordServer&) = delete;
  ClearTextPasswordServer& operator=(const ClearTextPasswordServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Start-up packets of a login (after any declined encryption request), and the passwords received.
  int Logins() const;
  std::vector<std::string> Passwords() const;

 private:
  struct Client {
    rtl::UniqueFd fd;
    std::string input;
    bool askedForPassword = false;
    bool loggedIn = false;
  };
  void Run();
  // Answers what the client sent so far; false when the client has closed.
  bool Serve(Client& client);

  rtl::UniqueFd listener_;
  rtl::UniqueFd wakeUpRead_, wakeUpWrite_;  // closing the writing end stops the thread
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  int logins_ = 0;
  std::vector<std::string> passwords_;
  std::thread thread_;
};

}  // namespace host_testing
