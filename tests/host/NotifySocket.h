#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "rtl/UniqueFd.h"

namespace host_testing {

// A datagram socket bound where systemd would put its notification socket, for the program to report to.
class NotifySocket {
 public:
  NotifySocket()
      : path_(std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()) + ".sock")) {
    std::filesystem::remove(path_);
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (!fd_ || ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path_.string());
  }
  ~NotifySocket() {
    fd_.Reset();
    std::filesystem::remove(path_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Variable() const { return "NOTIFY_SOCKET=" + path_.string(); }
  const std::filesystem::path& Path() const { return path_; }

  // The next datagram, or "" when none comes within `bound`.
  std::string Receive(std::chrono::milliseconds bound) const {
    pollfd waiting{fd_.Get(), POLLIN, 0};
    if (::poll(&waiting, 1, int(bound.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
  }

  // Datagrams up to the first that contains `text`, which is returned; "" when none does within `bound`.
  std::string ReceiveContaining(const std::string& text, std::chrono::seconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      const std::string message = Receive(std::chrono::milliseconds(200));
      if (message.find(text) != std::string::npos) return message;
    }
    return {};
  }

 private:
  std::filesystem::path path_;
  rtl::UniqueFd fd_;
};

}  // namespace host_testing
