#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "rtl/UniqueFd.h"

namespace program_testing {

// A database server that hangs: it listens on the loopback and accepts every connection, then either never
// answers at all (Silent), or lets the client log in and never answers a query (AfterLogin). It holds each
// connection open until the client gives up, and counts what it saw.
class HangingDatabase {
 public:
  enum class Mode { Silent, AfterLogin };

  explicit HangingDatabase(Mode mode);
  ~HangingDatabase();
  HangingDatabase(const HangingDatabase&) = delete;
  HangingDatabase& operator=(const HangingDatabase&) = delete;

  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }
  // Connections the client has not closed yet.
  int Open() const { return open_; }
  // Messages that came after a login (queries the client waits on).
  int Queries() const { return queries_; }

 private:
  struct Client {
    rtl::UniqueFd fd;
    std::vector<std::uint8_t> input;
    bool loggedIn = false;
  };
  void Run();
  // Answers what the client sent so far; false when the client has closed.
  bool Serve(Client& client);

  const Mode mode_;
  rtl::UniqueFd listener_;
  rtl::UniqueFd wakeUpRead_, wakeUpWrite_;  // closing the writing end stops the thread
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> open_ = 0;
  std::atomic<int> queries_ = 0;
  std::thread thread_;
};

}  // namespace program_testing
