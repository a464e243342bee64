#include "tests/program/HangingDatabase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <stdexcept>
#include <string>

namespace program_testing {

namespace {

// Compared with the code that follows the length in each start-up packet.
constexpr std::uint32_t kProtocol3 = 196608;
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncryptionRequest = 80877104;

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
  return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
         bytes[3];
}

// A message is its type byte, a four-byte network-order length that counts itself but not the
// type, then the payload; 'Z' with "I" gets length 5.
void AppendMessage(std::string& out, char type, const std::string& payload) {
  const std::uint32_t length = htonl(std::uint32_t(payload.size() + 4));
  out += type;
  out.append(reinterpret_cast<const char*>(&length), 4);
  out += payload;
}

std::string Int32(std::uint32_t value) {
  const std::uint32_t network = htonl(value);
  return std::string(reinterpret_cast<const char*>(&network), 4);
}

// What a server that trusts every user says after the start-up packet, up to "ready for a query".
std::string LoginAnswer() {
  std::string out;
  AppendMessage(out, 'R', Int32(0));
  for (auto [name, value] : {std::pair{"server_version", "15.0"},
                             {"server_encoding", "UTF8"},
                             {"client_encoding", "UTF8"},
                             {"standard_conforming_strings", "on"},
                             {"integer_datetimes", "on"},
                             {"DateStyle", "ISO, MDY"}})
    AppendMessage(out, 'S', std::string(name) + '\0' + value + '\0');
  AppendMessage(out, 'K', Int32(4242) + Int32(1));
  AppendMessage(out, 'Z', "I");
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE in the test process; on an
    // error the rest is silently dropped.
    const ssize_t written = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (written <= 0) return;
    done += std::size_t(written);
  }
}

}  // namespace

HangingDatabase::HangingDatabase(Mode mode) : mode_(mode) {
  // The address stays zeroed apart from family and host, so bind picks a free port that
  // getsockname reads back.
  listener_ = rtl::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int wakeUp[2];
  if (!listener_ || ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), 64) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeUp, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen for the hanging database");
  wakeUpRead_ = rtl::UniqueFd(wakeUp[0]);
  wakeUpWrite_ = rtl::UniqueFd(wakeUp[1]);
  port_ = ntohs(address.sin_port);
  // The thread starts last because Run reads every descriptor set above.
  thread_ = std::thread([this] { Run(); });
}

HangingDatabase::~HangingDatabase() {
  // Closing the write end makes poll report the read end, which breaks the loop so join returns.
  wakeUpWrite_.Reset();
  thread_.join();
}

void HangingDatabase::Run() {
  std::list<Client> clients;
  for (;;) {
    std::vector<pollfd> waiting{{wakeUpRead_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
    // waiting[2] onwards matches clients in order; a client accepted in this round lies beyond
    // waiting.size() and is first served after the next poll.
    for (const Client& client : clients) waiting.push_back({client.fd.Get(), POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(waiting.data(), waiting.size(), -1) < 0) continue;
    if (waiting[0].revents) break;
    if (waiting[1].revents & POLLIN) {
      rtl::UniqueFd accepted(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) {
        clients.push_back(Client{std::move(accepted), {}});
        ++accepted_;
        ++open_;
      }
    }
    std::size_t index = 2;
    for (auto client = clients.begin(); client != clients.end(); ++index) {
      if (index < waiting.size() && waiting[index].revents && !Serve(*client)) {
        --open_;
        client = clients.erase(client);  // closes it
      } else {
        ++client;
      }
    }
  }
}

bool HangingDatabase::Serve(Client& client) {
  std::uint8_t buffer[4096];
  const ssize_t received = ::recv(client.fd.Get(), buffer, sizeof buffer, 0);
  // Zero means the client closed; the caller then erases it, which closes its socket.
  if (received <= 0) return false;
  if (mode_ == Mode::Silent) return true;
  if (client.loggedIn) {
    ++queries_;
    return true;
  }
  // Bytes are accumulated because a start-up packet may arrive split over several reads.
  client.input.insert(client.input.end(), buffer, buffer + received);
  // Start-up packets: a length, then a code; encryption requests are declined, a login is let in.
  while (!client.loggedIn && client.input.size() >= 8) {
    const std::uint32_t length = BigEndian32(client.input.data());
    // A packet not yet complete waits for more bytes.
    if (length < 8 || client.input.size() < length) break;
    const std::uint32_t code = BigEndian32(client.input.data() + 4);
    // The packet is removed whatever its code; an unknown code gets no answer.
    client.input.erase(client.input.begin(), client.input.begin() + length);
    if (code == kSslRequest || code == kGssEncryptionRequest) {
      WriteAll(client.fd.Get(), "N");
    } else if (code == kProtocol3) {
      WriteAll(client.fd.Get(), LoginAnswer());
      client.loggedIn = true;
      // Bytes that came after the start-up packet in the same read count as one query.
      if (!client.input.empty()) ++queries_;
    }
  }
  return true;
}

}  // namespace program_testing
