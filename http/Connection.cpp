#include "http/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "http/Request.h"

namespace http {

namespace {

constexpr std::string_view kPoolExhausted =
    "最大同時接続数を超えました。しばらくしてからもう一度試してください。";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Writes head and body; gives up when the client has gone or takes no data for `timeout`. The answer is
// all the client gets, so there is nothing to do about a failure.
void SendAll(int fd, std::string_view head, std::string_view body, std::chrono::milliseconds timeout) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  while (message.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, int(timeout.count())) <= 0) return;
      continue;
    }
    auto left = std::size_t(sent);
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
}

}  // namespace

void Connection::Serve(int fd) {
  switch (reader_.Read(fd, limits_, raw_)) {
    case ReadOutcome::kDrop:
      return;
    case ReadOutcome::kBadRequest:
      Write(fd, 400, {}, {}, false);
      return;
    case ReadOutcome::kTooLarge:
      Write(fd, 413, {}, {}, false);
      return;
    case ReadOutcome::kComplete:
      Answer(raw_);
      Write(fd, response_.StatusCode, response_.ContentType, response_.Content, raw_.method != "HEAD");
      return;
  }
}

void Connection::Answer(const RawRequest& raw) {
  Request request(raw.method, raw.target, raw.body);
  response_.StatusCode = 200;
  response_.ContentType.clear();
  response_.Content.clear();
  auto fail = [&](std::string_view message) {
    response_.StatusCode = 500;
    response_.Content = ErrorPage(message, request.PathInfo());
  };
  try {
    ModulePool::Lease module = pool_.Take();
    if (!module) {
      response_.StatusCode = 500;
      response_.ContentType = kPlainText;
      response_.Content = kPoolExhausted;
      return;
    }
    (*module).HandleRequest(request, response_);
  } catch (const std::exception& failure) {
    fail(failure.what());
  } catch (...) {
    fail("Unknown exception");
  }
}

void Connection::Write(int fd, int status, std::string_view contentType, std::string_view body,
                       bool withBody) {
  head_.clear();
  AppendResponseHead(head_, status, contentType, body.size(), date_.Now());
  SendAll(fd, head_, withBody ? body : std::string_view(), limits_.timeout);
}

}  // namespace http
