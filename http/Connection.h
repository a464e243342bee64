#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "events/Events.h"
#include "http/ModulePool.h"
#include "http/Perimeter.h"
#include "http/RequestReader.h"
#include "http/ResponseText.h"
#include "http/WebModule.h"

namespace http {

// Serves one request on a connection: reads it, lets a pooled module answer it, writes the answer.
// One per connection thread. The request and its answer are its own: their memory goes back when the
// request has been served; only the small text of the head is kept for the next connection.
class Connection {
 public:
  // The perimeter must outlive the connection.
  Connection(ModulePool& pool, const ReadLimits& limits, rtl::MemoryBudget& budget,
             const Perimeter& perimeter, events::Sink* sink = nullptr)
      : pool_(pool), limits_(limits), perimeter_(perimeter), sink_(sink), reader_(budget) {}

  // Leaves the socket open; the caller closes it. Throws nothing: a request that runs out of memory fails
  // alone. After an answer that closing could still cut short (the client may still be sending, or has not
  // taken all of it yet), the socket is shut for sending and what the client still sends has been read, for
  // a short while at most, so that closing loses none of the answer.
  // The request's head must be whole by `headDeadline`. `client` is the address of the client (the one a
  // trusted proxy named), for the request's handler and the event sink. `cut` turns true when a stop cuts the
  // connection, so that a request it leaves unread is told as cut, not as a client that went away.
  void Serve(int fd, std::chrono::steady_clock::time_point headDeadline, const std::string& client,
             const std::atomic<bool>* cut = nullptr) noexcept;

  // How long a client told to come back later (503) should wait, in seconds.
  static constexpr int kRetryAfterSeconds = 5;
  // What a request that found every module busy is told: the modules come free within moments.
  static constexpr int kPoolRetryAfterSeconds = 1;

 private:
  // Whether an answer was sent.
  bool ServeOne(int fd, std::chrono::steady_clock::time_point headDeadline, const std::atomic<bool>* cut);
  void Answer(RawRequest& raw, WebResponse& response);
  // What the error page says of a failure: its message, or for an internal failure only the part that failed
  // and an incident number, under which the event sink is told the whole message. The response's incident is
  // set to the number the page names, if any.
  std::string PageMessage(const std::exception& failure, WebResponse& response);
  // Whether all of the answer was written.
  bool Write(int fd, int status, std::string_view contentType, std::string_view body, bool withBody,
             int retryAfterSeconds = 0);
  void WriteComeBackLater(int fd);
  // Tells the event sink that the client was turned away.
  void Refuse(std::string_view cause);

  ModulePool& pool_;
  const ReadLimits limits_;
  const Perimeter& perimeter_;
  events::Sink* const sink_;
  RequestReader reader_;
  DateText date_;
  std::string head_;
  const std::string* client_ = nullptr;  // the address of the client being served
  bool readToItsEnd_ = false;            // the request was read whole, and nothing came behind it
};

}  // namespace http
