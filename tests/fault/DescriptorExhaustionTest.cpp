#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpServer.h"
#include "http/Perimeter.h"
#include "rtl/UniqueFd.h"
#include "web/WebModule1.h"

namespace fault {
namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kServiceFileLimit = 1024;  // systemd's default soft limit for a service
constexpr int kTrickling = 1100;
constexpr int kTricklingAddresses = 5;  // 127.0.0.2 to .6, each under its own connection limit

// The service in a child process of its own, with the open-file limit of a service whose unit sets none.
// The child serves until the test closes its end of the control pipe (or ends).
class LimitedService {
 public:
  LimitedService() {
    int control[2], report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    rtl::UniqueFd controlRead(control[0]), controlWrite(control[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    rtl::UniqueFd reportRead(report[0]), reportWrite(report[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      controlWrite.Reset();
      reportRead.Reset();
      Serve(controlRead.Get(), reportWrite.Get());
    }
    controlRead.Reset();
    reportWrite.Reset();
    control_ = std::move(controlWrite);
    std::uint16_t port = 0;
    if (::read(reportRead.Get(), &port, sizeof port) != sizeof port) port = 0;
    port_ = port;
  }
  ~LimitedService() {
    control_.Reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::uint16_t Port() const { return port_; }

  // How many files the child has open.
  std::size_t OpenFiles() const {
    std::size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
      ++count;
    return count;
  }

  // User and system time the child has used so far.
  std::chrono::milliseconds CpuTime() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  // Runs in the child, which was forked before the test made any thread, and never returns.
  [[noreturn]] static void Serve(int control, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit limit{kServiceFileLimit, kServiceFileLimit};
    std::uint16_t port = 0;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      http::HttpServer server(&web::NewWebModule1);
      // Threads enough for every trickling client, so that it is the descriptors that run out: under the
      // default cap the clients beyond it would wait in the listening queue instead, holding none.
      http::Perimeter perimeter;
      perimeter.connectionThreads = 2 * kTrickling;
      server.SetPerimeter(perimeter);
      server.SetDefaultPort(0);
      server.SetActive(true);
      port = server.ListeningPort();
      (void)!::write(report, &port, sizeof port);
      char ignored;
      while (::read(control, &ignored, 1) > 0) {
      }
      server.SetActive(false);
    } else {
      (void)!::write(report, &port, sizeof port);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  rtl::UniqueFd control_;
  std::uint16_t port_ = 0;
};

// A connection from `from` to the service, made within `patience`; an empty descriptor when it is not.
rtl::UniqueFd Connect(std::uint16_t port, const std::string& from, std::chrono::milliseconds patience) {
  rtl::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  timeval timeout{long(patience.count() / 1000), long(patience.count() % 1000 * 1000)};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);  // bounds connect too
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return {};
  return socket;
}

enum class Outcome { kAnswered, kRefused, kHung };

// One echo request from 127.0.0.9: answered, refused (not connected, or closed or reset without an answer),
// or neither within a generous time.
Outcome Probe(std::uint16_t port) {
  rtl::UniqueFd socket = Connect(port, "127.0.0.9", std::chrono::seconds(5));
  if (!socket) return Outcome::kRefused;
  constexpr std::string_view kEcho = "GET /ReverseString?Request=abc HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(socket.Get(), kEcho.data(), kEcho.size(), MSG_NOSIGNAL);
  std::string received;
  for (;;) {
    pollfd waiting{socket.Get(), POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return Outcome::kHung;
    char buffer[1024];
    ssize_t count = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (count <= 0) break;
    received.append(buffer, std::size_t(count));
  }
  if (received.empty()) return Outcome::kRefused;
  return received.starts_with("HTTP/1.1 200 OK") ? Outcome::kAnswered : Outcome::kHung;
}

// 1100 clients from five addresses each send a head that announces a body and then trickle a byte a second,
// against a service limited to 1024 open files: it runs out of descriptors. A client from yet another address
// is meanwhile answered or refused at once, never left waiting, and the service does not spin. Once the
// trickling clients are gone, it answers again.
TEST(DescriptorExhaustion, NewClientsAreAnsweredOrRefusedAtOnceAndServedAgainOnceDescriptorsAreFree) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, rlim_t(2 * kTrickling)) << "the test needs room for its own clients";
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, 2 * kTrickling);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  LimitedService service;  // forked before this test makes any thread
  ASSERT_NE(service.Port(), 0);
  ASSERT_EQ(Probe(service.Port()), Outcome::kAnswered);

  // Each trickling client sends a byte a second from the moment it is connected.
  std::vector<rtl::UniqueFd> trickling(kTrickling);
  std::atomic<int> connected = 0;
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      for (int i = 0; i < connected; ++i)
        (void)::send(trickling[std::size_t(i)].Get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const std::size_t filesBefore = service.OpenFiles();
  const std::string head = "POST /PictureTransfer HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  int notConnected = 0;
  for (int i = 0; i < kTrickling; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % kTricklingAddresses);
    rtl::UniqueFd socket = Connect(service.Port(), from, std::chrono::seconds(3));
    notConnected += !socket;
    if (notConnected > 5) break;  // each costs the connect's patience; a few tell enough
    if (socket) (void)::send(socket.Get(), head.data(), head.size(), MSG_NOSIGNAL);
    trickling[std::size_t(i)] = std::move(socket);
    connected = i + 1;
    // Connections are opened no faster than the service takes them, until it has run out of descriptors:
    // the listening socket queues only a few, and the system drops connections beyond those unseen.
    if (i % 10 == 9) {
      const auto giveUp = Clock::now() + std::chrono::seconds(2);
      while (service.OpenFiles() + 10 < filesBefore + std::size_t(i) &&
             service.OpenFiles() + 16 < kServiceFileLimit && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // A connection taken off the queue and closed at once still connects; only one left in a full queue does
  // not. The service keeps its queue empty.
  EXPECT_EQ(notConnected, 0);

  const auto cpuBefore = service.CpuTime();
  const auto wallBefore = Clock::now();
  int answered = 0, refused = 0, hung = 0;
  for (int i = 0; i < 20; ++i) {
    switch (Probe(service.Port())) {
      case Outcome::kAnswered:
        ++answered;
        break;
      case Outcome::kRefused:
        ++refused;
        break;
      case Outcome::kHung:
        ++hung;
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto cpu = service.CpuTime() - cpuBefore;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wallBefore);
  EXPECT_EQ(hung, 0);
  EXPECT_GT(refused, 0) << "the service never ran out of descriptors";
  // A loop that spins on the failing accept would take a whole core for all of the time.
  EXPECT_LT(cpu, wall / 2) << cpu.count() << " ms of " << wall.count() << " ms";
  RecordProperty("answered", answered);
  RecordProperty("refused", refused);
  RecordProperty("service_cpu_ms", int(cpu.count()));

  stop = true;
  trickle.join();
  trickling.clear();
  Outcome after = Outcome::kRefused;
  const auto giveUp = Clock::now() + std::chrono::seconds(20);
  while (after != Outcome::kAnswered && Clock::now() < giveUp) {
    after = Probe(service.Port());
    if (after != Outcome::kAnswered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after, Outcome::kAnswered);
}

}  // namespace
}  // namespace fault
