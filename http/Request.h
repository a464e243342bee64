#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/WebModule.h"

namespace http {

// The request as a handler sees it, over the raw parts read from the connection (which outlive it).
// The query fields and the body are decoded only when a handler asks, so that their failure becomes a
// failed request answered with the handler's content type.
class Request final : public WebRequest {
 public:
  // `method` is already upper-cased; `client` is the client's address, empty when there is none.
  Request(const std::string& method, std::string_view target, std::span<char> body, std::string client = {},
          std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now());

  const std::string& Method() const override { return method_; }
  const std::string& PathInfo() const override { return path_; }
  std::string QueryField(std::string_view name) const override;
  std::string Content() const override;
  std::string_view RawContent() const override { return {body_.data(), body_.size()}; }
  std::span<char> ContentInPlace() const override { return body_; }
  std::string RemoteAddress() const override { return client_; }
  std::chrono::steady_clock::time_point Arrival() const override { return arrival_; }

 private:
  const std::vector<std::string>& DecodedFields() const;

  std::string method_;
  std::string path_;
  std::string_view query_;
  std::span<char> body_;
  std::string client_;
  std::chrono::steady_clock::time_point arrival_;
  mutable std::optional<std::vector<std::string>> fields_;
};

}  // namespace http
