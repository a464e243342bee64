#include "http/RequestReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <optional>

#include "http/ProxyHeader.h"
#include "rtl/AsciiText.h"
#include "rtl/WaitReady.h"

namespace http {

namespace {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;
using Clock = std::chrono::steady_clock;

// A chunked body, whose length is known only at its end: its room doubles as the chunks arrive, and each
// step is granted by the budget before it is taken.
class GrowingBody {
 public:
  GrowingBody(RawRequest& request, rtl::MemoryBudget& budget, std::chrono::milliseconds timeout)
      : request_(request), budget_(budget), timeout_(timeout) {}

  // Reserves the first room with the request's work memory. False when the budget has none in time.
  bool Start(std::size_t workMemory) {
    request_.memory = budget_.Reserve(workMemory + kFirstRoom, Clock::now() + timeout_);
    if (!request_.memory) return false;
    request_.bodyBuffer = rtl::LargeBuffer(kFirstRoom);
    request_.bodySize = 0;
    request_.bodyBuffer.data()[0] = '\0';
    return true;
  }

  bool Append(string_view bytes) {
    const std::size_t needed = request_.bodySize + bytes.size() + 1;  // and the NUL after it
    if (needed > request_.bodyBuffer.capacity() && !Grow(needed)) return false;
    std::copy(bytes.begin(), bytes.end(), request_.bodyBuffer.data() + request_.bodySize);
    request_.bodySize += bytes.size();
    request_.bodyBuffer.data()[request_.bodySize] = '\0';
    return true;
  }

 private:
  static constexpr std::size_t kFirstRoom = 64 * 1024;

  bool Grow(std::size_t needed) {
    const std::size_t old = request_.bodyBuffer.capacity();
    const std::size_t wanted = rtl::LargeBuffer::CapacityFor(std::max(needed, old * 2));
    // Both buffers exist while the bytes move over: the new one is granted whole, the old one given back
    // after.
    if (!request_.memory.Grow(wanted, Clock::now() + timeout_)) return false;
    rtl::LargeBuffer larger(wanted);
    std::copy(request_.bodyBuffer.data(), request_.bodyBuffer.data() + request_.bodySize, larger.data());
    request_.bodyBuffer = std::move(larger);
    request_.memory.Shrink(old);
    return true;
  }

  RawRequest& request_;
  rtl::MemoryBudget& budget_;
  const std::chrono::milliseconds timeout_;
};

// Beast finds the syntax and the body framing (chunked, Content-Length, and the checks between them that
// keep requests from being smuggled); the hooks keep the raw parts and watch the body's size. A declared
// body is read past the parser, straight into its own buffer; a chunked one goes through it.
class RequestParser final : public beast_http::basic_parser<true> {
 public:
  RequestParser(RawRequest& request, std::uint64_t maxBody, GrowingBody& chunked)
      : request_(request), maxBody_(maxBody), chunkedBody_(chunked) {
    // Every line is measured as it arrives, so the whole head can be this long at most.
    header_limit(std::uint32_t((RequestReader::kMaxHeaderLines + 2) * (RequestReader::kMaxLineLength + 2)));
    body_limit(boost::none);
  }

  bool http11 = false;
  bool hasHost = false;
  bool expectsContinue = false;
  bool tooLarge = false;
  bool noMemory = false;

 private:
  void on_request_impl(beast_http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    for (char& c : request_.method) c = rtl::AsciiUpper(c);
    request_.target.assign(target.data(), target.size());
    http11 = version >= 11;
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = beast_http::error::bad_version;
  }

  void on_field_impl(beast_http::field name, string_view nameText, string_view value,
                     error_code& ec) override {
    if (++fields_ > RequestReader::kMaxHeaderLines) ec = beast_http::error::header_limit;
    if (name == beast_http::field::host) {
      if (request_.hostHeaders++ == 0) request_.host.assign(value.data(), value.size());
      hasHost = true;
    }
    // Browsers send these on every request a page makes, to its own site too.
    if (name == beast_http::field::origin ||
        rtl::StartsWithIgnoringAsciiCase(std::string_view(nameText.data(), nameText.size()), "Sec-Fetch-"))
      request_.browserHeaders = true;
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

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  // Never called: the bytes of a declared body are not given to the parser.
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    chunked_ += size;
    if (size > maxBody_ || chunked_ > maxBody_) {
      tooLarge = true;
      ec = beast_http::error::body_limit;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    if (!chunkedBody_.Append(body)) {
      noMemory = true;
      ec = beast_http::error::body_limit;
      return 0;
    }
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  RawRequest& request_;
  const std::uint64_t maxBody_;
  GrowingBody& chunkedBody_;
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
    if (Clock::now() >= deadline) return -1;
    if (rtl::WaitReady(fd, POLLIN, deadline) == rtl::Readiness::kFailed) return -1;
  }
}

}  // namespace

// When more of a body must have come. It may never stall for the time-out; and from the grace after its head
// on it must keep up the minimum rate: each byte received buys the time it takes at that rate, but never more
// than the time-out ahead of now, so that a fast start cannot pay for a trickle later.
class BodyPace {
 public:
  BodyPace(const ReadLimits& limits, Clock::time_point headAt)
      : timeout_(limits.timeout), due_(headAt + ReadLimits::kSlowBodyGrace) {}

  void Received(std::size_t bytes) {
    const auto bought = std::chrono::microseconds(std::uint64_t(bytes) * 1000000 / ReadLimits::kMinBodyRate);
    due_ = std::min(due_ + bought, Clock::now() + timeout_);
  }
  Clock::time_point Deadline() const { return std::min(due_, Clock::now() + timeout_); }

 private:
  const std::chrono::milliseconds timeout_;
  Clock::time_point due_;
};

namespace {

void SendContinue(int fd) {
  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  // A client that cannot take it will not send its body either; the time-out ends that.
  (void)::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
}

}  // namespace

ReadOutcome RequestReader::Read(int fd, const ReadLimits& limits, Clock::time_point headDeadline,
                                RawRequest& request, const HeadCheck& check) {
  constexpr std::size_t kReadSize = 16384;
  GrowingBody chunkedBody(request, budget_, limits.timeout);
  RequestParser parser(request, limits.maxBody, chunkedBody);
  HeadLines headLines;
  bool headComplete = false;  // the empty line after the head has arrived
  bool headerChecked = false;
  std::optional<BodyPace> pace;  // from the end of the head
  // The head, and the chunks of a chunked body on their way through the parser. Its own, so that nothing
  // of it outlives the request.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t filled = 0, used = 0;  // buffer[used, filled) is received and not yet taken by the parser

  for (;;) {
    // The parser takes the head only when it is whole, and a chunked body as it comes.
    if (headComplete && used < filled) {
      error_code ec;
      used += parser.put(boost::asio::const_buffer(buffer.get() + used, filled - used), ec);
      if (!headerChecked && parser.is_header_done()) {
        if (parser.http11 && !parser.hasHost) return ReadOutcome::kBadRequest;
        if (check) {
          request.refusal = check(request);
          if (!request.refusal.empty()) return ReadOutcome::kRefused;
        }
        headerChecked = true;
        request.arrival = Clock::now();
        pace.emplace(limits, request.arrival);
        pace->Received(filled - used);
        if (!ec && !parser.is_done()) {
          if (auto declared = parser.content_length()) {
            return ReadDeclaredBody(fd, limits, std::size_t(*declared), parser.expectsContinue,
                                    std::string_view(buffer.get() + used, filled - used), *pace, request);
          }
          if (!chunkedBody.Start(limits.workMemory)) return ReadOutcome::kNoMemory;
          if (parser.expectsContinue && used == filled) SendContinue(fd);
        }
      }
      if (ec && ec != beast_http::error::need_more) {
        if (parser.noMemory) return ReadOutcome::kNoMemory;
        if (parser.tooLarge) return ReadOutcome::kTooLarge;
        return ProxyHeader::BeginsOne(std::string_view(buffer.get(), filled)) ? ReadOutcome::kProxyHeader
                                                                              : ReadOutcome::kDrop;
      }
      if (parser.is_done()) {
        request.followedByMore = used < filled;
        return ReadOutcome::kComplete;
      }
      if (!ec && used < filled) continue;
    }

    if (used == filled) {
      used = filled = 0;
    } else if (headerChecked && used > 0) {
      std::copy(buffer.get() + used, buffer.get() + filled, buffer.get());
      filled -= used;
      used = 0;
    }
    if (capacity - filled < kReadSize) {
      std::size_t grown = std::max(capacity * 2, filled + kReadSize);
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      std::copy(buffer.get(), buffer.get() + filled, larger.get());
      buffer = std::move(larger);
      capacity = grown;
    }
    // The head must be complete in time; the body must not stall nor trickle.
    auto deadline = pace ? pace->Deadline() : headDeadline;
    ssize_t received = ReceiveSome(fd, buffer.get() + filled, capacity - filled, deadline);
    if (received <= 0) return ReadOutcome::kDrop;
    request.bytesReceived += std::uint64_t(received);
    if (pace) pace->Received(std::size_t(received));
    if (!headComplete) {
      HeadLines::State state = headLines.Scan(buffer.get() + filled, std::size_t(received));
      if (state == HeadLines::State::kRefused)
        return ProxyHeader::BeginsOne(std::string_view(buffer.get(), filled + std::size_t(received)))
                   ? ReadOutcome::kProxyHeader
                   : ReadOutcome::kDrop;
      headComplete = state == HeadLines::State::kComplete;
    }
    filled += std::size_t(received);
  }
}

ReadOutcome RequestReader::ReadDeclaredBody(int fd, const ReadLimits& limits, std::size_t length,
                                            bool expectsContinue, std::string_view received, BodyPace& pace,
                                            RawRequest& request) {
  // Room for the bytes and the NUL after them, and the work memory of the request's handling.
  const std::size_t needed = rtl::LargeBuffer::CapacityFor(length + 1) + limits.workMemory;
  if (needed > budget_.total()) return ReadOutcome::kTooLarge;  // it could never be granted
  request.memory = budget_.Reserve(needed, Clock::now() + limits.timeout);
  if (!request.memory) return ReadOutcome::kNoMemory;
  request.bodyBuffer = rtl::LargeBuffer(length + 1);
  char* const body = request.bodyBuffer.data();

  // What came with the head; anything after the body is another request, which is not read.
  std::size_t filled = std::min(received.size(), length);
  std::copy(received.begin(), received.begin() + std::ptrdiff_t(filled), body);
  if (expectsContinue && filled < length) SendContinue(fd);
  while (filled < length) {
    ssize_t got = ReceiveSome(fd, body + filled, length - filled, pace.Deadline());
    if (got <= 0) return ReadOutcome::kDrop;
    request.bytesReceived += std::uint64_t(got);
    pace.Received(std::size_t(got));
    filled += std::size_t(got);
  }
  body[length] = '\0';
  request.bodySize = length;
  request.followedByMore = received.size() > length;
  return ReadOutcome::kComplete;
}

}  // namespace http
