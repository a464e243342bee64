#include "http/RequestReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cerrno>

#include "rtl/AsciiText.h"

namespace http {

namespace {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;
using Clock = std::chrono::steady_clock;

// Beast finds the syntax and the body framing (chunked, Content-Length, and the checks between them that
// keep requests from being smuggled); the hooks keep the raw parts and watch the body's size.
class RequestParser final : public beast_http::basic_parser<true> {
 public:
  RequestParser(RawRequest& request, std::uint64_t maxBody) : request_(request), maxBody_(maxBody) {
    // Every line is measured as it arrives, so the whole head can be this long at most.
    header_limit(std::uint32_t((RequestReader::kMaxHeaderLines + 2) * (RequestReader::kMaxLineLength + 2)));
    body_limit(boost::none);
  }

  bool http11 = false;
  bool hasHost = false;
  bool expectsContinue = false;
  bool tooLarge = false;

 private:
  void on_request_impl(beast_http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    for (char& c : request_.method)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    request_.target.assign(target.data(), target.size());
    http11 = version >= 11;
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = beast_http::error::bad_version;
  }

  void on_field_impl(beast_http::field name, string_view, string_view value, error_code& ec) override {
    if (++fields_ > RequestReader::kMaxHeaderLines) ec = beast_http::error::header_limit;
    if (name == beast_http::field::host) hasHost = true;
    if (name == beast_http::field::expect && rtl::EqualsIgnoringAsciiCase(value, "100-continue"))
      expectsContinue = true;
  }

  void on_header_impl(error_code& ec) override {
    auto declared = content_length();
    if (declared && *declared > maxBody_) {
      tooLarge = true;
      ec = beast_http::error::body_limit;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& declared, error_code&) override {
    // Room for a modest body at once; a large one grows as it arrives, so a bare declaration costs little.
    constexpr std::uint64_t kReserveAtMost = 1 << 20;
    if (declared) request_.body.reserve(std::size_t(std::min(*declared, kReserveAtMost)));
  }

  std::size_t on_body_impl(string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    chunked_ += size;
    if (size > maxBody_ || chunked_ > maxBody_) {
      tooLarge = true;
      ec = beast_http::error::body_limit;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  RawRequest& request_;
  const std::uint64_t maxBody_;
  std::size_t fields_ = 0;
  std::uint64_t chunked_ = 0;
};

// Measures the lines of the head as they arrive, before the parser sees the whole head: a line over the
// limit or too many header lines end the reading at once, so an endless head costs little memory.
class HeadLines {
 public:
  enum class State { kReading, kComplete, kRefused };

  State Scan(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size && state_ == State::kReading; ++i) {
      if (bytes[i] != '\n') {
        if (++length_ > RequestReader::kMaxLineLength + 1) state_ = State::kRefused;
        lastWasCr_ = bytes[i] == '\r';
        continue;
      }
      std::size_t content = length_ - (lastWasCr_ ? 1 : 0);
      if (content > RequestReader::kMaxLineLength) {
        state_ = State::kRefused;
      } else if (content == 0 && lines_ > 0) {
        state_ = State::kComplete;
      } else if (++lines_ > RequestReader::kMaxHeaderLines + 1) {
        state_ = State::kRefused;
      }
      length_ = 0;
      lastWasCr_ = false;
    }
    return state_;
  }

 private:
  State state_ = State::kReading;
  std::size_t length_ = 0;
  std::size_t lines_ = 0;
  bool lastWasCr_ = false;
};

// Receives what is there, or waits for it until the deadline. Returns the byte count, 0 when the client has
// closed, -1 on time-out or failure.
ssize_t ReceiveSome(int fd, char* into, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t received = ::recv(fd, into, size, MSG_DONTWAIT);
    if (received >= 0) return received;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, int(std::min<long long>(left, 1 << 30)));
    if (ready < 0 && errno != EINTR) return -1;
  }
}

void SendContinue(int fd) {
  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  // A client that cannot take it will not send its body either; the time-out ends that.
  (void)::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
}

}  // namespace

ReadOutcome RequestReader::Read(int fd, const ReadLimits& limits, RawRequest& request) {
  constexpr std::size_t kReadSize = 16384;
  // A thread keeps its buffers for the next connection, but not the room a huge request needed.
  constexpr std::size_t kKeepAtMost = 1 << 20;
  if (capacity_ > kKeepAtMost) {
    buffer_.reset();
    capacity_ = 0;
  }
  if (request.body.capacity() > kKeepAtMost) std::string().swap(request.body);
  request.method.clear();
  request.target.clear();
  request.body.clear();

  RequestParser parser(request, limits.maxBody);
  HeadLines headLines;
  bool headComplete = false;  // the empty line after the head has arrived
  bool headerChecked = false;
  const auto headDeadline = Clock::now() + limits.timeout;
  std::size_t filled = 0, used = 0;  // buffer_[used, filled) is received and not yet taken by the parser

  for (;;) {
    // The parser takes the head only when it is whole, and the body as it comes.
    if (headComplete && used < filled) {
      error_code ec;
      used += parser.put(boost::asio::const_buffer(buffer_.get() + used, filled - used), ec);
      if (!headerChecked && parser.is_header_done()) {
        if (parser.http11 && !parser.hasHost) return ReadOutcome::kBadRequest;
        headerChecked = true;
        if (!ec && parser.expectsContinue && !parser.is_done() && used == filled) SendContinue(fd);
      }
      if (ec && ec != beast_http::error::need_more)
        return parser.tooLarge ? ReadOutcome::kTooLarge : ReadOutcome::kDrop;
      if (parser.is_done()) return ReadOutcome::kComplete;
      if (!ec && used < filled) continue;
    }

    if (used == filled) {
      used = filled = 0;
    } else if (headerChecked && used > 0) {
      std::copy(buffer_.get() + used, buffer_.get() + filled, buffer_.get());
      filled -= used;
      used = 0;
    }
    if (capacity_ - filled < kReadSize) {
      std::size_t grown = std::max(capacity_ * 2, filled + kReadSize);
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      std::copy(buffer_.get(), buffer_.get() + filled, larger.get());
      buffer_ = std::move(larger);
      capacity_ = grown;
    }
    // The head must be complete in time; the body only must not stall.
    auto deadline = headerChecked ? Clock::now() + limits.timeout : headDeadline;
    ssize_t received = ReceiveSome(fd, buffer_.get() + filled, capacity_ - filled, deadline);
    if (received <= 0) return ReadOutcome::kDrop;
    if (!headComplete) {
      HeadLines::State state = headLines.Scan(buffer_.get() + filled, std::size_t(received));
      if (state == HeadLines::State::kRefused) return ReadOutcome::kDrop;
      headComplete = state == HeadLines::State::kComplete;
    }
    filled += std::size_t(received);
  }
}

}  // namespace http
