/*
 * Feeds systemd's watchdog only while the service still works. When systemd gives an interval, a
 * coarse QTimer fires at half of it and calls Check. Check asks listeningPort_ for the port; with
 * a port, it tries a non-blocking loopback TCP connect within a deadline. WATCHDOG=1 is sent when
 * the service is stopped on purpose or the connection is accepted. Without an interval the timer
 * never starts and nothing is sent.
 */
#include "ops/Watchdog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "rtl/UniqueFd.h"

namespace ops {

bool AcceptsConnections(std::uint16_t port, std::chrono::milliseconds deadline) {
  rtl::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback a connect can complete at once; otherwise EINPROGRESS means the outcome is known
  // only later.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{socket.Get(), POLLOUT, 0};
  // A timeout (0) or a poll error (negative) both count as not accepting.
  if (::poll(&waiting, 1, int(deadline.count())) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR gives the outcome of the pending connect; a refused port leaves it non-zero. The
  // socket is closed on return by UniqueFd.
  return ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

Watchdog::Watchdog(const SystemdNotifier& notifier,
                   std::function<std::optional<std::uint16_t>()> listeningPort)
    : notifier_(notifier), listeningPort_(std::move(listeningPort)) {
  const auto interval = notifier.WatchdogInterval();
  if (!interval) return;
  timer_.setTimerType(Qt::CoarseTimer);
  // Example: WATCHDOG_USEC=30000000 gives a 15000 ms timer.
  timer_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 2));
  connect(&timer_, &QTimer::timeout, this, &Watchdog::Check);
  timer_.start();
}

void Watchdog::Check() {
  const std::optional<std::uint16_t> port = listeningPort_();
  // Half the interval is the most a check may take before the next one is due.
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(timer_.intervalAsDuration());
  // With a 15000 ms timer the connect waits at most 2000 ms; with a 1000 ms timer it waits at most
  // 1000 ms.
  if (!port || AcceptsConnections(*port, std::min(deadline, std::chrono::milliseconds(2000))))
    notifier_.Notify("WATCHDOG=1");
}

}  // namespace ops
