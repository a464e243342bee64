/*
 * A fake PostgreSQL server on the loopback. The constructor binds a listener to a port the system
 * picks, opens a wake-up pipe and starts Run on a thread. Run polls the pipe, the listener and
 * every client, accepts new connections and hands readable clients to Serve. Serve buffers each
 * client's bytes, declines encryption requests, asks for a clear-text password, then records it
 * and sends a successful login. The counters are written by Serve and read by Logins and Passwords
 * under one mutex. Closing the pipe's writing end stops the thread.
 */
#include "tests/host/ClearTextPasswordServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <stdexcept>

namespace host_testing {

namespace {

constexpr std::uint32_t kProtocol3 = 196608;
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncryptionRequest = 80877104;
constexpr std::uint32_t kAuthenticationOk = 0;
constexpr std::uint32_t kAuthenticationCleartextPassword = 3;

// Reads four bytes at `at` in network order; each caller checks the buffer size first.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t network = 0;
  std::memcpy(&network, bytes.data() + at, 4);
  return ntohl(network);
}

std::string Int32(std::uint32_t value) {
  const std::uint32_t network = htonl(value);
  return std::string(reinterpret_cast<const char*>(&network), 4);
}

// The length counts itself and the payload but not the type byte. For example, Message('Z', "I")
// is 'Z', then 00 00 00 05, then 'I'.
std::string Message(char type, const std::string& payload) {
  return type + Int32(std::uint32_t(payload.size() + 4)) + payload;
}

// What a server says once the password is accepted, up to "ready for a query".
std::string LoginAnswer() {
  // The sequence is authentication accepted, the parameter statuses, the 'K' message with two
  // numbers, then ready ('Z' with "I").
  std::string out = Message('R', Int32(kAuthenticationOk));
  for (auto [name, value] : {std::pair{"server_version", "15.0"},
                             {"server_encoding", "UTF8"},
                             {"client_encoding", "UTF8"},
                             {"standard_conforming_strings", "on"},
                             {"integer_datetimes", "on"},
                             {"DateStyle", "ISO, MDY"}})
    out += Message('S', std::string(name) + '\0' + value + '\0');
  out += Message('K', Int32(4242) + Int32(1));
  out += Message('Z', "I");
  return out;
}

// A failed or refused send ends the write silently. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (written <= 0) return;
    done += std::size_t(written);
  }
}

}  // namespace

// The address is zero-initialised, so port 0 lets the system choose one. getsockname then reads
// the chosen port back into `address`.
ClearTextPasswordServer::ClearTextPasswordServer() {
  listener_ = rtl::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int wakeUp[2];
  // Any failure throws before the thread exists; descriptors already held in members are closed as
  // the members are destroyed.
  if (!listener_ || ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), 64) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeUp, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen for the clear-text password server");
  wakeUpRead_ = rtl::UniqueFd(wakeUp[0]);
  wakeUpWrite_ = rtl::UniqueFd(wakeUp[1]);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

// Resetting the writing end gives the reading end an end of file. Poll wakes, Run returns, and
// join can finish. The clients close with Run's list.
ClearTextPasswordServer::~ClearTextPasswordServer() {
  wakeUpWrite_.Reset();
  thread_.join();
}

int ClearTextPasswordServer::Logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

std::vector<std::string> ClearTextPasswordServer::Passwords() const {
  std::lock_guard lock(mutex_);
  return passwords_;
}

void ClearTextPasswordServer::Run() {
  std::list<Client> clients;
  for (;;) {
    std::vector<pollfd> waiting{{wakeUpRead_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
    for (const Client& client : clients) waiting.push_back({client.fd.Get(), POLLIN, 0});
    // A failed poll, for example an interrupted one, is retried; -1 means no timeout.
    if (::poll(waiting.data(), waiting.size(), -1) < 0) continue;
    // The wake-up is checked before any client, so stopping wins over pending traffic.
    if (waiting[0].revents) break;
    std::size_t index = 2;
    // `index` follows the order of `waiting`, which matches the list at poll time. New clients are
    // appended only after this loop, so the two stay aligned.
    for (auto client = clients.begin(); client != clients.end(); ++index) {
      if (waiting[index].revents && !Serve(*client))
        client = clients.erase(client);  // closes it
      else
        ++client;
    }
    if (waiting[1].revents & POLLIN) {
      rtl::UniqueFd accepted(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) clients.push_back(Client{std::move(accepted), {}});
    }
  }
}

bool ClearTextPasswordServer::Serve(Client& client) {
  char buffer[4096];
  const ssize_t received = ::recv(client.fd.Get(), buffer, sizeof buffer, 0);
  // Zero means the client closed and a negative value is an error; either way the client is
  // dropped.
  if (received <= 0) return false;
  // After login, bytes are read and thrown away.
  if (client.loggedIn) return true;  // statements are never answered
  client.input.append(buffer, std::size_t(received));
  for (;;) {
    if (!client.askedForPassword) {
      // Start-up packets: a length, then a code.
      if (client.input.size() < 8) return true;
      const std::uint32_t length = BigEndian32(client.input, 0);
      // A length under 8 is malformed and drops the client. A packet that has not fully arrived
      // waits for the next read.
      if (length < 8 || client.input.size() < length) return length >= 8;
      const std::uint32_t code = BigEndian32(client.input, 4);
      // The packet is removed before it is answered, so several packets that came in one read are
      // handled in turn by the loop.
      client.input.erase(0, length);
      if (code == kSslRequest || code == kGssEncryptionRequest) {
        // A single 'N' declines encryption, and the client may go on with a plain start-up.
        WriteAll(client.fd.Get(), "N");
      } else if (code == kProtocol3) {
        {
          std::lock_guard lock(mutex_);
          // Only protocol 3 start-ups are counted, never the encryption requests.
          ++logins_;
        }
        WriteAll(client.fd.Get(), Message('R', Int32(kAuthenticationCleartextPassword)));
        client.askedForPassword = true;
      } else {
        return false;
      }
    } else {
      // The password message: 'p', a length, the password and its terminating zero.
      if (client.input.size() < 5) return true;
      // The whole message is length + 1 bytes. For "pw" and its zero, length is 7, the message is
      // 8 bytes, and substr(5, 3) gives "pw\0" before the zero is dropped.
      const std::uint32_t length = BigEndian32(client.input, 1);
      if (client.input[0] != 'p' || length < 5) return false;
      if (client.input.size() < length + 1) return true;
      std::string password = client.input.substr(5, length - 4);
      if (!password.empty() && password.back() == '\0') password.pop_back();
      {
        std::lock_guard lock(mutex_);
        passwords_.push_back(std::move(password));
      }
      WriteAll(client.fd.Get(), LoginAnswer());
      client.loggedIn = true;
      return true;
    }
  }
}

}  // namespace host_testing
