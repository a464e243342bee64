#include "http/Connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <random>

#include "http/RefusalCauses.h"
#include "http/Request.h"
#include "rtl/Exception.h"
#include "rtl/WaitReady.h"

namespace http {

namespace {

constexpr std::string_view kPoolExhausted =
    "最大同時接続数を超えました。しばらくしてからもう一度試してください。";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kOutOfMemory = "メモリが足りません";

// Writes head and body; gives up when the client has gone or takes no data for `timeout`. The answer is
// all the client gets, so there is nothing to do about a failure but to say whether all of it was written.
bool SendAll(int fd, std::string_view head, std::string_view body, std::chrono::milliseconds timeout) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  while (message.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (rtl::WaitReady(fd, POLLOUT, std::chrono::steady_clock::now() + timeout) != rtl::Readiness::kReady)
        return false;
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
  return true;
}

// How long a connection is kept after its answer for the client to take the answer and close.
constexpr std::chrono::milliseconds kLingerTime = std::chrono::seconds(2);

// Whether closing an answered connection at once could cost the client some of the answer. Closing a socket
// that still holds unread bytes from the client makes the system reset the connection, which throws away
// what of the answer is not yet delivered; and bytes the client sends after the close, while some of the
// answer is still on its way, do the same. Neither can happen when nothing of the client's is left unread and
// the client has acknowledged the whole answer.
bool ClosingMightCutTheAnswer(int fd) {
  int unread = 0, unacknowledged = 0;
  return ::ioctl(fd, SIOCINQ, &unread) != 0 || unread > 0 || ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 ||
         unacknowledged > 0;
}

// Ends an answered connection so that the client gets all of the answer although it may still be sending:
// the end of the answer is sent first, and what the client still sends is read and dropped until it closes
// too or the linger time is over; the caller then closes.
void Linger(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char discarded[8192];
  for (;;) {
    ssize_t received = ::recv(fd, discarded, sizeof discarded, MSG_DONTWAIT);
    if (received == 0) return;
    if (received > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    // A failed wait is left to the next receive to report.
    if (rtl::WaitReady(fd, POLLIN, deadline) == rtl::Readiness::kTimedOut) return;
  }
}

}  // namespace

void Connection::Serve(int fd, std::chrono::steady_clock::time_point headDeadline, const std::string& client,
                       const std::atomic<bool>* cut) noexcept {
  bool answered = false;
  readToItsEnd_ = false;
  client_ = &client;
  try {
    answered = ServeOne(fd, headDeadline, cut);
  } catch (const std::bad_alloc&) {
    // Whatever the request held has been released on the way here. If it was still being read, nothing
    // was sent yet and the client is told to try again; an answer failing on its way out is not repeated.
    try {
      WriteComeBackLater(fd);
      answered = true;
      Refuse(refusal::kMemory);
    } catch (...) {
    }
  } catch (...) {
    // Nothing else leaves ServeOne; the connection is closed without an answer.
  }
  // A client that sent exactly one request and has all of the answer sends nothing more: its connection is
  // closed at once. One whose request was not read to its end (a refused body), or that sent more behind it,
  // may still be sending, and so may one that has not taken all of the answer yet.
  if (answered && (!readToItsEnd_ || ClosingMightCutTheAnswer(fd))) Linger(fd);
}

bool Connection::ServeOne(int fd, std::chrono::steady_clock::time_point headDeadline,
                          const std::atomic<bool>* cut) {
  RawRequest raw;
  const HeadCheck check = [&](const RawRequest& head) { return perimeter_.RefusalOf(head, fd); };
  switch (reader_.Read(fd, limits_, headDeadline, raw, check)) {
    case ReadOutcome::kDrop:
      // A request the stop did not let arrive whole: its client has no answer and has to send it again.
      if (cut && *cut && sink_ && !raw.method.empty())
        sink_->Publish(events::RequestCut{*client_, raw.method, raw.target.substr(0, raw.target.find('?')),
                                          raw.bytesReceived});
      return false;
    case ReadOutcome::kProxyHeader:
      Refuse(refusal::kProxyHeader);
      return false;
    case ReadOutcome::kRefused:
      Write(fd, 403, kPlainText, Perimeter::RefusalText(raw.refusal), raw.method != "HEAD");
      Refuse(raw.refusal);
      return true;
    case ReadOutcome::kBadRequest:
      Write(fd, 400, {}, {}, false);
      return true;
    case ReadOutcome::kTooLarge:
      Write(fd, 413, {}, {}, false);
      Refuse(refusal::kBodyTooLarge);
      return true;
    case ReadOutcome::kNoMemory:
      WriteComeBackLater(fd);
      Refuse(refusal::kMemory);
      return true;
    case ReadOutcome::kComplete:
      readToItsEnd_ = !raw.followedByMore;
      break;
  }
  const auto begun = std::chrono::steady_clock::now();
  if (sink_) sink_->Publish(events::RequestBegun{});
  WebResponse response;
  Answer(raw, response);
  const bool whole = Write(fd, response.StatusCode, response.ContentType, response.Content,
                           raw.method != "HEAD", response.RetryAfterSeconds);
  if (response.AfterAnswer) {
    // The answer is out (or lost) by now: a failure in telling so cannot change it, nor be answered.
    try {
      response.AfterAnswer(whole);
    } catch (...) {
    }
  }
  if (!response.Refusal.empty()) Refuse(response.Refusal);
  if (sink_)
    sink_->Publish(events::RequestServed{response.Action, response.Database, response.StatusCode,
                                         raw.body().size(), std::chrono::steady_clock::now() - begun});
  return true;
}

void Connection::Answer(RawRequest& raw, WebResponse& response) {
  Request request(raw.method, raw.target, raw.body(), *client_, raw.arrival);
  auto fail = [&](std::string_view message) {
    response.StatusCode = 500;
    response.Content = ErrorPage(message, request.PathInfo());
  };
  try {
    ModulePool::Lease module = pool_.Take();
    if (!module) {
      // The status stays what clients have always been told; the header lets a client or a balancer
      // that knows it come back in a moment instead of giving up.
      response.StatusCode = 500;
      response.ContentType = kPlainText;
      response.Content = kPoolExhausted;
      response.RetryAfterSeconds = kPoolRetryAfterSeconds;
      response.Refusal = refusal::kModulesBusy;
      return;
    }
    (*module).HandleRequest(request, response);
  } catch (const std::bad_alloc&) {
    // The handler's memory is released by now; the page is small.
    fail(kOutOfMemory);
  } catch (const std::exception& failure) {
    fail(PageMessage(failure, response));
  } catch (...) {
    fail("Unknown exception");
  }
}

std::string Connection::PageMessage(const std::exception& failure, WebResponse& response) {
  const auto* internal = dynamic_cast<const rtl::InternalFailure*>(&failure);
  if (!internal) return failure.what();
  // Random rather than counted: nothing is shared between connections, and numbers from several runs of the
  // service do not repeat.
  char incident[16];
  std::snprintf(incident, sizeof incident, "%08X", std::random_device()());
  if (sink_) sink_->Publish(events::RequestFailed{incident, &failure, response.Action, response.Database});
  response.Incident = incident;
  return std::string(internal->PartText()) + " (障害番号 " + incident + ")";
}

bool Connection::Write(int fd, int status, std::string_view contentType, std::string_view body, bool withBody,
                       int retryAfterSeconds) {
  head_.clear();
  AppendResponseHead(head_, status, contentType, body.size(), date_.Now());
  // Before the empty line that ends the head.
  if (retryAfterSeconds > 0)
    head_.insert(head_.size() - 2, "Retry-After: " + std::to_string(retryAfterSeconds) + "\r\n");
  const bool whole = SendAll(fd, head_, withBody ? body : std::string_view(), limits_.timeout);
  if (sink_) sink_->Publish(events::Answered{status});
  return whole;
}

void Connection::Refuse(std::string_view cause) {
  if (sink_) sink_->Publish(events::Refused{cause, *client_});
}

void Connection::WriteComeBackLater(int fd) {
  Write(fd, 503, {}, {}, false, kRetryAfterSeconds);
}

}  // namespace http
