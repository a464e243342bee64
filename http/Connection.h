#pragma once

#include <string>

#include "http/ModulePool.h"
#include "http/RequestReader.h"
#include "http/ResponseText.h"
#include "http/WebModule.h"

namespace http {

// Serves one request on a connection: reads it, lets a pooled module answer it, writes the answer.
// One per connection thread; it keeps its buffers from one connection to the next.
class Connection {
 public:
  Connection(ModulePool& pool, const ReadLimits& limits) : pool_(pool), limits_(limits) {}

  // Leaves the socket open; the caller closes it.
  void Serve(int fd);

 private:
  void Answer(const RawRequest& raw);
  void Write(int fd, int status, std::string_view contentType, std::string_view body, bool withBody);

  ModulePool& pool_;
  const ReadLimits limits_;
  RequestReader reader_;
  RawRequest raw_;
  WebResponse response_;
  DateText date_;
  std::string head_;
};

}  // namespace http
