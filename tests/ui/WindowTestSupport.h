#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtl/UniqueFd.h"
#include "tests/support/HttpClient.h"
#include "ui/OperatorMessageBoxes.h"

namespace host_testing {

// Runs the UI thread's event loop until it is next about to wait, which is when the window's idle handler
// runs (it was connected first, so it has run when this returns).
inline void RunToNextIdle() {
  QEventLoop loop;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
                   &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` holds; false if it still does not after a generous bound (a hang guard,
// not a speed check).
inline bool RunUntil(const std::function<bool()>& done, int boundMilliseconds = 30000) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(2);
  bound.start(boundMilliseconds);
  if (!done()) loop.exec();
  return done();
}

// The message boxes the window owns that are on screen, in the order they were made.
inline std::vector<ui::OperatorMessageBox*> VisibleBoxes(const QWidget& owner) {
  std::vector<ui::OperatorMessageBox*> boxes;
  for (ui::OperatorMessageBox* box : owner.findChildren<ui::OperatorMessageBox*>())
    if (box->isVisible()) boxes.push_back(box);
  return boxes;
}

// Runs the event loop until `count` boxes are on screen (boxes wait for their window to be shown first).
inline std::vector<ui::OperatorMessageBox*> BoxesOnceShown(const QWidget& owner, std::size_t count) {
  RunUntil([&] { return VisibleBoxes(owner).size() >= count; });
  return VisibleBoxes(owner);
}

inline void CloseBoxes(const QWidget& owner) {
  for (QMessageBox* box : VisibleBoxes(owner)) box->close();
}

inline bool Answers(std::uint16_t port) {
  try {
    const auto answer = testing_support::Get(port, "/ReverseString?Request=abc");
    return answer.status == 200 && answer.body == R"({"Result":"cba"})";
  } catch (const std::exception&) {
    return false;
  }
}

inline bool Refuses(std::uint16_t port) {
  try {
    testing_support::Get(port, "/");
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// A socket listening on the IPv4 any-address on a port, so that nobody else can bind it. Connections that
// closed on that port and wait out TIME_WAIT do not stop it, as they do not stop the service.
class PortTaker {
 public:
  explicit PortTaker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    if (fd_) ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = fd_ && ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_.Get(), 1) == 0;
  }
  bool Bound() const { return bound_; }

 private:
  rtl::UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace host_testing
