/*
 * Plain blocking-socket HTTP client for tests against the loopback. HttpConnection owns one socket
 * and connects it at construction, optionally after binding a chosen local address. Send writes
 * requests, and ReadAnswer reads until the peer closes, then splits the bytes into status line,
 * code, lower-cased headers and body. The free helpers each open a fresh connection, send one
 * request and read one answer, relying on the server closing after it answers. FreePort and
 * HostHasIpv6 probe the host.
 */
#include "tests/support/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "rtl/UniqueFd.h"

namespace testing_support {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Leaves every parsed field empty when no blank line ends the head, as in an answer cut short,
// while raw still holds the bytes. The status code is read from fixed columns: in "HTTP/1.1 200
// OK" characters 9 to 11 are "200".
void ParseAnswer(HttpAnswer& answer) {
  auto headEnd = answer.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return;
  std::string head = answer.raw.substr(0, headEnd);
  answer.body = answer.raw.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  answer.statusLine = head.substr(0, lineEnd);
  if (answer.statusLine.size() >= 12) answer.status = std::stoi(answer.statusLine.substr(9, 3));
  // Each pass takes the header line after the previous CR LF. Lines without a colon are skipped,
  // and a repeated header name keeps only its last value.
  while (lineEnd != std::string::npos) {
    auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers[name] = value;
  }
}

// Connects `fd` to the loopback address of its family at `port`.
int ConnectToLoopback(int fd, std::uint16_t port, bool ipv6) {
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  sockaddr_in address = Loopback(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

}  // namespace

HttpConnection::HttpConnection(std::uint16_t port, bool ipv6)
    : fd_(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) throw std::runtime_error("socket failed");
  if (ConnectToLoopback(fd_.Get(), port, ipv6) != 0) throw std::runtime_error("connect failed");
}

// The address family follows from `from`. An IPv6 literal gives an IPv6 socket; otherwise `from`
// must parse as IPv4, or the constructor throws before opening a socket. The local port stays 0,
// so the kernel picks it and only the address is fixed.
HttpConnection::HttpConnection(std::uint16_t port, const std::string& from) {
  sockaddr_in6 local6{};
  sockaddr_in local4{};
  const bool ipv6 = ::inet_pton(AF_INET6, from.c_str(), &local6.sin6_addr) == 1;
  if (!ipv6 && ::inet_pton(AF_INET, from.c_str(), &local4.sin_addr) != 1)
    throw std::runtime_error("not an address: " + from);
  fd_.Reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) throw std::runtime_error("socket failed");
  int bound;
  if (ipv6) {
    local6.sin6_family = AF_INET6;
    bound = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local6), sizeof local6);
  } else {
    local4.sin_family = AF_INET;
    bound = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local4), sizeof local4);
  }
  if (bound != 0) throw std::runtime_error("cannot bind to " + from);
  if (ConnectToLoopback(fd_.Get(), port, ipv6) != 0) throw std::runtime_error("connect failed");
}

HttpConnection::~HttpConnection() = default;

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process.
bool HttpConnection::Send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // the server may close early (a dropped request)
    }
    sent += std::size_t(n);
  }
  return true;
}

// A linger of zero seconds makes the close in fd_.Reset() drop unsent data and send a reset
// instead of the normal FIN.
void HttpConnection::Reset() {
  const linger abrupt{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  fd_.Reset();
}

// The deadline covers the whole read, not each recv. The time left is recomputed on every pass and
// handed to poll, and once it is spent the call throws, even if some bytes have arrived.
std::string HttpConnection::ReadAtLeast(std::size_t count, int timeoutSeconds) {
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[65536];
  while (raw.size() < count) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no end of answer within the time-out");
    pollfd waiting{fd_.Get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, int(left.count()));
    // A poll time-out or interruption just loops back to the deadline check.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or reset): the answer, if any, is complete
    raw.append(buffer, std::size_t(n));
  }
  return raw;
}

HttpAnswer HttpConnection::ReadAnswer(int timeoutSeconds) {
  HttpAnswer answer;
  // A count of npos can never be reached, so this reads until the server closes or the deadline
  // throws.
  answer.raw = ReadAtLeast(std::string::npos, timeoutSeconds);
  answer.received = !answer.raw.empty();
  ParseAnswer(answer);
  return answer;
}

// Only tries to create an IPv6 socket; it does not check that [::1] accepts connections.
bool HostHasIpv6() {
  const rtl::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return bool(probe);
}

// The result of Send is ignored, so when a server closes early, whatever answer it sent is still
// read back.
HttpAnswer SendRaw(std::uint16_t port, std::string_view bytes, int timeoutSeconds) {
  HttpConnection connection(port);
  connection.Send(bytes);
  return connection.ReadAnswer(timeoutSeconds);
}

HttpAnswer SendRawFrom(const std::string& from, std::uint16_t port, std::string_view bytes,
                       int timeoutSeconds) {
  HttpConnection connection(port, from);
  connection.Send(bytes);
  return connection.ReadAnswer(timeoutSeconds);
}

HttpAnswer Get(std::uint16_t port, std::string_view target) {
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  return SendRaw(port, request);
}

HttpAnswer GetFrom(const std::string& fromAddress, std::uint16_t port, std::string_view target) {
  HttpConnection connection(port, fromAddress);
  connection.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return connection.ReadAnswer();
}

// Content-Length is the body's byte count, so a body "abc" gives "Content-Length: 3". The body
// follows the blank line unchanged.
HttpAnswer Send(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n";
  request += body;
  return SendRaw(port, request);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// closes on return, so another process may take the port before the test uses it.
std::uint16_t FreePort() {
  const rtl::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind failed");
  socklen_t length = sizeof address;
  ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace testing_support
