#include "tests/fault/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace fault {

RawClient::RawClient(std::uint16_t port, int receiveBuffer, const char* from)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) throw std::runtime_error("socket failed");
  // This is set before connect because the window scale is agreed in the handshake; Linux doubles
  // the value it is given.
  if (receiveBuffer > 0) ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // Binding with port 0 lets the kernel pick the local port; inet_pton returns 1 only for a valid
  // dotted address.
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("bind failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
}

void RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A send that fails or sends nothing ends the loop quietly; MSG_NOSIGNAL keeps a closed peer
    // from raising SIGPIPE.
    if (sent <= 0) return;  // the server may have dropped the connection already
    bytes.remove_prefix(std::size_t(sent));
  }
}

std::size_t RawClient::ReceiveSome(int timeoutMs) {
  pollfd waiting{fd_.Get(), POLLIN, 0};
  // A timeout, a poll error, the end of the stream and a failed recv all give 0, so a caller
  // cannot tell them apart.
  if (::poll(&waiting, 1, timeoutMs) <= 0) return 0;
  char buffer[256];
  ssize_t received = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
  return received > 0 ? std::size_t(received) : 0;
}

std::string RawClient::ReadAll(int timeoutMs, End* end) {
  std::string received;
  End ignored;
  End& how = end ? *end : ignored;
  for (;;) {
    // This is set again on every pass so that a poll timeout reports kTimeOut; recv returning 0
    // means FIN, and any recv error counts as kReset.
    how = End::kTimeOut;
    pollfd waiting{fd_.Get(), POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) <= 0) return received;
    char buffer[4096];
    ssize_t count = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (count <= 0) {
      how = count == 0 ? End::kOrderly : End::kReset;
      return received;
    }
    received.append(buffer, std::size_t(count));
  }
}

bool RawClient::SendWithoutWaiting(std::string_view bytes) {
  ssize_t sent = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // EAGAIN only means the send buffer is full, so it counts as open; errors such as EPIPE or
  // ECONNRESET give false.
  return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

void RawClient::Reset() {
  // A zero linger timeout makes the close abort the connection with RST instead of FIN.
  linger immediately{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
  fd_.Reset();
}

// Only the sending side is shut, so the answer can still be read.
void RawClient::HalfClose() {
  ::shutdown(fd_.Get(), SHUT_WR);
}

}  // namespace fault
