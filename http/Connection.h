#pragma once

#include <string>

#include "http/ModulePool.h"
#include "http/RequestReader.h"
#include "http/ResponseText.h"
#include "http/ServiceObserver.h"
#include "http/WebModule.h"

namespace http {

// Serves one request on a connection: reads it, lets a pooled module answer it, writes the answer.
// One per connection thread. The request and its answer are its own: their memory goes back when the
// request has been served; only the small text of the head is kept for the next connection.
class Connection {
 public:
  Connection(ModulePool& pool, const ReadLimits& limits, rtl::MemoryBudget& budget,
             ServiceObserver* observer = nullptr)
      : pool_(pool), limits_(limits), observer_(observer), reader_(budget) {}

  // Leaves the socket open; the caller closes it. Throws nothing: a request that runs out of memory fails
  // alone. After an answer that closing could still cut short (the client may still be sending, or has not
  // taken all of it yet), the socket is shut for sending and what the client still sends has been read, for
  // a short while at most, so that closing loses none of the answer.
  // The request's head must be whole by `headDeadline`.
  void Serve(int fd, std::chrono::steady_clock::time_point headDeadline) noexcept;

  // How long a client told to come back later (503) should wait, in seconds.
  static constexpr int kRetryAfterSeconds = 5;
  // What a request that found every module busy is told: the modules come free within moments.
  static constexpr int kPoolRetryAfterSeconds = 1;

 private:
  // Whether an answer was sent.
  bool ServeOne(int fd, std::chrono::steady_clock::time_point headDeadline);
  void Answer(RawRequest& raw, WebResponse& response, int fd);
  // What the error page says of a failure: its message, or for an internal failure only the part that failed
  // and an incident number, under which the observer is told the whole message.
  std::string PageMessage(const std::exception& failure, std::string_view method);
  // Whether all of the answer was written.
  bool Write(int fd, int status, std::string_view contentType, std::string_view body, bool withBody,
             int retryAfterSeconds = 0);
  void WriteComeBackLater(int fd);
  // Tells the observer that the client was turned away.
  void Refuse(std::string_view cause, int fd);

  ModulePool& pool_;
  const ReadLimits limits_;
  ServiceObserver* const observer_;
  RequestReader reader_;
  DateText date_;
  std::string head_;
  std::string path_;           // the decoded path of the request being answered, for the observer
  bool readToItsEnd_ = false;  // the request was read whole, and nothing came behind it
};

}  // namespace http
