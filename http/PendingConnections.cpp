#include "http/PendingConnections.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "http/ProxyHeader.h"
#include "http/RefusalCauses.h"

namespace http {

namespace {

// What woke a waiting thread: the keys below, a listener's (from kFirstListenerKey, in order), or a pending
// connection's (from kFirstPendingKey, one key each, never used twice).
constexpr std::uint64_t kStopKey = 0;
constexpr std::uint64_t kTimerKey = 1;
constexpr std::uint64_t kFirstListenerKey = 2;
constexpr std::uint64_t kFirstPendingKey = std::uint64_t(1) << 32;

rtl::UniqueFd SpareDescriptor() {
  return rtl::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

[[noreturn]] void ThrowSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void Watch(int events, int fd, std::uint32_t kinds, std::uint64_t key, int operation = EPOLL_CTL_ADD) {
  epoll_event event{};
  event.events = kinds;
  event.data.u64 = key;
  if (::epoll_ctl(events, operation, fd, &event) != 0) ThrowSystemError("epoll_ctl");
}

}  // namespace

void PendingConnections::Start(const std::vector<rtl::UniqueFd>& listeners) {
  rtl::MutexLock lock(mutex_);
  events_ = rtl::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  timer_ = rtl::UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  stopSignal_ = rtl::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!events_ || !timer_ || !stopSignal_) ThrowSystemError("connection events");
  // Level-triggered and never read: once given, every thread that waits sees it.
  Watch(events_.Get(), stopSignal_.Get(), EPOLLIN, kStopKey);
  Watch(events_.Get(), timer_.Get(), EPOLLIN | EPOLLONESHOT, kTimerKey);
  std::uint64_t key = kFirstListenerKey;
  for (const rtl::UniqueFd& socket : listeners) {
    // Made here, so that a started service holds all the descriptors it keeps for itself.
    Listener& listener = listeners_.emplace_back(socket.Get());
    {
      rtl::MutexLock spare(listener.spareMutex);
      listener.spare = SpareDescriptor();
    }
    const int flags = ::fcntl(socket.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.Get(), F_SETFL, flags | O_NONBLOCK) != 0) ThrowSystemError("listener");
    Watch(events_.Get(), socket.Get(), EPOLLIN | EPOLLET, key++);
  }
  nextKey_ = kFirstPendingKey;
}

rtl::UniqueFd PendingConnections::WaitForRequest(Arrival& arrival) {
  while (!acceptingStopped_) {
    epoll_event event{};
    const int ready = ::epoll_wait(events_.Get(), &event, 1, -1);
    if (ready != 1) continue;  // interrupted by a signal
    const std::uint64_t key = event.data.u64;
    if (key == kStopKey) break;
    if (key == kTimerKey) {
      ClosePending(Clock::now());
    } else if (key >= kFirstPendingKey) {
      if (rtl::UniqueFd connection = TakePending(key, arrival)) return connection;
    } else {
      auto listener = listeners_.begin();
      std::advance(listener, key - kFirstListenerKey);
      AcceptQueued(*listener);
    }
  }
  return {};
}

std::size_t PendingConnections::HandedOver() {
  rtl::MutexLock lock(mutex_);
  return handingOver_--;
}

std::size_t PendingConnections::Open() const {
  rtl::MutexLock lock(mutex_);
  return pending_.size() + handingOver_;
}

bool PendingConnections::AdmitProxied(int fd, Arrival& arrival) {
  const ProxyHeader::Result header = ProxyHeader::Read(fd, arrival.headDeadline);
  switch (header.outcome) {
    case ProxyHeader::Outcome::kNothing:
      return false;  // nothing was asked
    case ProxyHeader::Outcome::kInvalid:
      Refuse(refusal::kProxyHeader, arrival.client);
      return false;
    case ProxyHeader::Outcome::kLocal:
      // The proxy itself, which is trusted: neither allowed nor counted as a client.
      return true;
    case ProxyHeader::Outcome::kClient:
      break;
  }
  arrival.client = header.client.Text();
  if (!perimeter_.Allows(header.client)) {
    Refuse(refusal::kClientNotAllowed, arrival.client);
    return false;
  }
  return Admit(header.client, arrival);
}

bool PendingConnections::Admit(const IpAddress& client, Arrival& arrival) {
  std::string key = ConnectionsPerClient::KeyOf(client);
  if (!perClient_.Admit(key)) {
    Refuse(refusal::kConnectionsPerClient, arrival.client);
    return false;
  }
  arrival.countedAs = std::move(key);
  return true;
}

void PendingConnections::Release(const Arrival& arrival) {
  if (!arrival.countedAs.empty()) perClient_.Release(arrival.countedAs);
}

void PendingConnections::Refuse(std::string_view cause, const std::string& client) {
  if (sink_) sink_->Publish(events::Refused{cause, client});
}

void PendingConnections::AcceptQueued(Listener& listener) {
  // Edge-triggered: the connections queued now are all this thread's to take.
  while (!acceptingStopped_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    rtl::UniqueFd accepted(
        ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (!accepted) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINVAL) break;
      if (errno == EMFILE || errno == ENFILE) {
        if (!TurnAwayOne(listener)) break;
      } else if (errno == ENOBUFS || errno == ENOMEM) {
        // Memory is short: try again shortly rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;  // ECONNABORTED and the like: the next one
    }
    Arrival arrival;
    try {
      const std::optional<IpAddress> peer = IpAddress::Of(address);
      if (!peer) continue;  // no internet connection: closes it
      arrival.client = peer->Text();
      if (perimeter_.trustedProxies.Contains(*peer)) {
        arrival.proxied = true;
      } else if (!perimeter_.Allows(*peer)) {
        Refuse(refusal::kClientNotAllowed, arrival.client);
        continue;  // closes it
      } else if (!Admit(*peer, arrival)) {
        continue;
      }
    } catch (const std::bad_alloc&) {
      // No memory to count it: this connection is refused, the next ones may fare better.
      Refuse(refusal::kMemory, arrival.client);
      continue;
    }
    try {
      AddPending(std::move(accepted), arrival);
    } catch (const std::exception&) {
      // It was closed, and its count given back.
      Refuse(refusal::kMemory, arrival.client);
    }
  }
}

// When the process has no descriptor left, accepting fails at once, whether a connection waits or not. The
// spare descriptor is then given up to take the next connection off the queue and close it, so that its
// client learns at once instead of waiting in a queue that nothing empties. The other threads that found
// no descriptor wait meanwhile.
bool PendingConnections::TurnAwayOne(Listener& listener) {
  rtl::MutexLock lock(listener.spareMutex);
  if (acceptingStopped_) return false;
  if (!listener.spare) {
    // Another thread took the spare's place: try again shortly rather than spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listener.spare = SpareDescriptor();
    return true;
  }
  listener.spare.Reset();
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  rtl::UniqueFd newcomer(
      ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
  const bool turnedAway = bool(newcomer);
  newcomer.Reset();
  listener.spare = SpareDescriptor();
  if (turnedAway) {
    const std::optional<IpAddress> peer = IpAddress::Of(address);
    Refuse(refusal::kNoDescriptor, peer ? peer->Text() : std::string());
  }
  return turnedAway;
}

void PendingConnections::AddPending(rtl::UniqueFd connection, Arrival& arrival) {
  const int fd = connection.Get();
  std::uint64_t key;
  {
    rtl::MutexLock lock(mutex_);
    if (acceptingStopped_) {
      Release(arrival);
      return;
    }
    key = nextKey_++;
    arrival.headDeadline = Clock::now() + headTime_;
    const Clock::time_point deadline = arrival.headDeadline;
    try {
      // Made empty first, so that a failure leaves `arrival` as it was.
      pending_.try_emplace(key).first->second = Pending{std::move(connection), std::move(arrival)};
    } catch (const std::bad_alloc&) {
      Release(arrival);
      throw;
    }
    if (!timerArmed_) ArmTimer(deadline);
  }
  // Its first bytes, or its end, wake one waiting thread; until then no thread waits on it alone.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = key;
  if (::epoll_ctl(events_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    // No room in the kernel to watch it: closed at once.
    Arrival dropped;
    if (TakePending(key, dropped)) {
      HandedOver();
      Release(dropped);
      Refuse(refusal::kMemory, dropped.client);
    }
  }
}

rtl::UniqueFd PendingConnections::TakePending(std::uint64_t key, Arrival& arrival) {
  rtl::MutexLock lock(mutex_);
  auto found = pending_.find(key);
  if (found == pending_.end()) return {};
  rtl::UniqueFd connection = std::move(found->second.connection);
  arrival = std::move(found->second.arrival);
  pending_.erase(found);
  ++handingOver_;
  return connection;
}

void PendingConnections::ClosePending(Clock::time_point upTo) {
  rtl::MutexLock lock(mutex_);
  std::uint64_t expirations;
  (void)!::read(timer_.Get(), &expirations, sizeof expirations);
  while (!pending_.empty() && pending_.begin()->second.arrival.headDeadline <= upTo) {
    Release(pending_.begin()->second.arrival);
    pending_.erase(pending_.begin());  // closes it, and so stops watching it
  }
  timerArmed_ = false;
  if (!pending_.empty()) ArmTimer(pending_.begin()->second.arrival.headDeadline);
}

void PendingConnections::ArmTimer(Clock::time_point at) {
  const auto sinceBoot = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  itimerspec when{};
  when.it_value.tv_sec = sinceBoot.count() / 1'000'000'000;
  when.it_value.tv_nsec = sinceBoot.count() % 1'000'000'000;
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = kTimerKey;
  timerArmed_ = ::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0 &&
                ::epoll_ctl(events_.Get(), EPOLL_CTL_MOD, timer_.Get(), &event) == 0;
}

void PendingConnections::StopAccepting() {
  rtl::MutexLock lock(mutex_);
  if (!acceptingStopped_ && events_) {
    acceptingStopped_ = true;
    // Refuses new connections from now on, and wakes every waiting thread.
    for (const Listener& listener : listeners_) ::shutdown(listener.fd, SHUT_RDWR);
    const std::uint64_t one = 1;
    (void)!::write(stopSignal_.Get(), &one, sizeof one);
  }
  acceptingStopped_ = true;
}

void PendingConnections::CloseAll() {
  // No thread waits any more, so none is turning a connection away with a spare.
  for (Listener& listener : listeners_) {
    rtl::MutexLock spare(listener.spareMutex);
    listener.spare.Reset();
  }
  ClosePending(Clock::time_point::max());
}

}  // namespace http
