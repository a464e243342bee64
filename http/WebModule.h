#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace http {

// What a handler sees of one request. Decoding that can fail (the query fields, the body) happens when the
// handler asks for it, so that the failure becomes a failed request with the handler's content type.
class WebRequest {
 public:
  virtual ~WebRequest() = default;
  // The first word of the request line, upper-cased.
  virtual const std::string& Method() const = 0;
  // The target before the first "?", percent-decoded as UTF-8.
  virtual const std::string& PathInfo() const = 0;
  // The value of the first query field whose name equals `name` in any letter case, or "".
  // Throws rtl::EConvertError when the fields cannot be decoded.
  virtual std::string QueryField(std::string_view name) const = 0;
  // The body as UTF-8 text. Throws rtl::EConvertError when it is not valid UTF-8.
  virtual std::string Content() const = 0;
  // Throws what Content throws for a body that is not valid UTF-8, without copying the body.
  void CheckContentIsUtf8() const;
  // The body bytes as received.
  virtual std::string_view RawContent() const = 0;
  // The same bytes where they lie, for a handler that parses or decodes them in place instead of copying
  // megabytes: they belong to the request, end with it, and are followed by a NUL byte.
  virtual std::span<char> ContentInPlace() const = 0;
  // The client's address as text ("192.0.2.7", "2001:db8::7"), or "" when it is not known.
  virtual std::string RemoteAddress() const { return {}; }
  // When the request arrived (its head was whole): what it waits for outside the process counts from then.
  virtual std::chrono::steady_clock::time_point Arrival() const = 0;
};

struct WebResponse {
  // The action that answers the request and the database it reads ("" for none), set by the module before
  // the action runs: what the service counts the request under.
  std::string_view Action;
  std::string_view Database;
  int StatusCode = 200;
  std::string ContentType;
  std::string Content;  // UTF-8
  // Sent as a Retry-After header when above 0.
  int RetryAfterSeconds = 0;
  // Set by a handler that turns its request away (a 429, say): the cause the service counts and journals it
  // under, as it does its own refusals. Empty for a request that was served.
  std::string_view Refusal;
  // Told once the answer has been written: whether all of it went to the client's connection (false when the
  // client had gone, took nothing for the time-out, or the service was stopped meanwhile). Not told when no
  // answer could be written; a handler that must know either way tells itself when the response goes.
  std::function<void(bool whole)> AfterAnswer;
  // The incident number that the page of a failed request names (the operator was told the whole failure
  // under it); empty when the request did not fail so. Set before AfterAnswer is told.
  std::string Incident;
};

// One instance serves one request at a time; the service keeps a pool of them.
class WebModule {
 public:
  virtual ~WebModule() = default;
  virtual void HandleRequest(const WebRequest& request, WebResponse& response) = 0;
};

// The class of which the service makes its module instances: a function, or a maker that carries what its
// modules are to reach.
using WebModuleClass = std::function<std::unique_ptr<WebModule>()>;

}  // namespace http
