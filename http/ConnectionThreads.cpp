#include "http/ConnectionThreads.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <iterator>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "http/Connection.h"
#include "http/ProxyHeader.h"
#include "http/RefusalCauses.h"

namespace http {

namespace {

// What woke a waiting thread: the keys below, a listener's (from kFirstListenerKey, in order), or a
// connection set aside (from kFirstQuietKey, one key each, never used twice).
constexpr std::uint64_t kStopKey = 0;
constexpr std::uint64_t kTimerKey = 1;
constexpr std::uint64_t kFirstListenerKey = 2;
constexpr std::uint64_t kFirstQuietKey = std::uint64_t(1) << 32;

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

std::size_t ConnectionThreads::WaitingThreads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

void ConnectionThreads::Start(const std::vector<rtl::UniqueFd>& listeners) {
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
  nextQuietKey_ = kFirstQuietKey;
  if (!MakeThread()) throw std::system_error(EAGAIN, std::generic_category(), "connection thread");
  ++waiting_;
}

void* ConnectionThreads::Run(void* worker) {
  auto& self = *static_cast<Worker*>(worker);
  self.owner->Work(self);
  return nullptr;
}

void ConnectionThreads::Work(Worker& worker) {
  Connection connection(pool_, limits_, budget_, perimeter_, observer_);
  // A thread made for a connection serves it first.
  bool taken = bool(worker.connection);
  Arrival arrival = std::move(worker.first);
  for (;;) {
    if (!taken) taken = TakeConnection(worker, arrival);
    if (taken) {
      if (!arrival.proxied || AdmitProxied(worker.connection.Get(), arrival))
        connection.Serve(worker.connection.Get(), arrival.headDeadline, arrival.client, &worker.cut);
      ++finishing_;
      {
        rtl::MutexLock lock(worker.mutex);
        worker.connection.Reset();
        worker.cut = false;
      }
      Release(arrival);
    }
    if (!NextTurn(worker, taken)) return;
    taken = false;
  }
}

bool ConnectionThreads::AdmitProxied(int fd, Arrival& arrival) {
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

bool ConnectionThreads::Admit(const IpAddress& client, Arrival& arrival) {
  std::string key = ConnectionsPerClient::KeyOf(client);
  if (!perClient_.Admit(key)) {
    Refuse(refusal::kConnectionsPerClient, arrival.client);
    return false;
  }
  arrival.countedAs = std::move(key);
  return true;
}

void ConnectionThreads::Release(const Arrival& arrival) {
  if (!arrival.countedAs.empty()) perClient_.Release(arrival.countedAs);
}

void ConnectionThreads::Refuse(std::string_view cause, const std::string& client) {
  if (observer_) observer_->Refused(cause, client);
}

bool ConnectionThreads::TakeConnection(Worker& worker, Arrival& arrival) {
  rtl::UniqueFd connection;
  try {
    connection = WaitForRequest(arrival);
  } catch (const std::exception&) {
    // Failures to take or set aside one connection are handled where they happen; should anything else
    // throw, this thread goes back to waiting rather than end the process.
  }
  rtl::MutexLock lock(mutex_);
  CheckCounts();
  --waiting_;
  if (acceptingStopped_) waitersGone_.NotifyAll();
  if (!connection) return false;
  // From here it is counted as served, or closed before the mutex is let go.
  --handingOver_;
  if (acceptingStopped_) {
    Release(arrival);
    return false;
  }
  if (waiting_ == 0 && idle_ <= openings_ && finishing_ == 0 && !AtCap()) {
    // No thread is free to take this one's place, nor about to be: a new thread serves the connection and
    // this one goes on waiting, so that taking the next connections does not wait for the new thread to
    // start.
    bool handed = false;
    try {
      handed = MakeThread(std::move(connection), arrival);
    } catch (const std::bad_alloc&) {
    }
    if (handed) {
      ++serving_;
    } else {
      lock.Unlock();
      Release(arrival);
      Refuse(refusal::kNoThread, arrival.client);
    }
    return false;
  }
  bool replaced = false;
  try {
    // Another thread waits before this one serves, so that a slow client holds up no other; one that has
    // just served a connection goes to wait in a moment. Making a thread instead, while holding the mutex
    // that those threads need on their way back, would make still more threads under a burst.
    replaced = waiting_ > 0 || finishing_ > 0 || Replace();
  } catch (const std::bad_alloc&) {
  }
  if (!replaced) {
    lock.Unlock();
    Release(arrival);
    Refuse(refusal::kNoThread, arrival.client);
    return false;  // closes the connection
  }
  ++serving_;
  rtl::MutexLock recorded(worker.mutex);
  worker.connection = std::move(connection);
  return true;
}

rtl::UniqueFd ConnectionThreads::WaitForRequest(Arrival& arrival) {
  while (!acceptingStopped_) {
    epoll_event event{};
    const int ready = ::epoll_wait(events_.Get(), &event, 1, -1);
    if (ready != 1) continue;  // interrupted by a signal
    const std::uint64_t key = event.data.u64;
    if (key == kStopKey) break;
    if (key == kTimerKey) {
      CloseOverdue();
    } else if (key >= kFirstQuietKey) {
      if (rtl::UniqueFd connection = TakeQuiet(key, arrival)) return connection;
    } else {
      auto listener = listeners_.begin();
      std::advance(listener, key - kFirstListenerKey);
      AcceptQueued(*listener);
    }
  }
  return {};
}

void ConnectionThreads::AcceptQueued(Listener& listener) {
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
      SetAside(std::move(accepted), arrival);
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
bool ConnectionThreads::TurnAwayOne(Listener& listener) {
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

void ConnectionThreads::SetAside(rtl::UniqueFd connection, Arrival& arrival) {
  const int fd = connection.Get();
  std::uint64_t key;
  {
    rtl::MutexLock lock(mutex_);
    if (acceptingStopped_) {
      Release(arrival);
      return;
    }
    key = nextQuietKey_++;
    arrival.headDeadline = Clock::now() + limits_.timeout;
    const Clock::time_point deadline = arrival.headDeadline;
    try {
      // Made empty first, so that a failure leaves `arrival` as it was.
      quiet_.try_emplace(key).first->second = Quiet{std::move(connection), std::move(arrival)};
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
    if (TakeQuiet(key, dropped)) {
      {
        rtl::MutexLock lock(mutex_);
        --handingOver_;
      }
      Release(dropped);
      Refuse(refusal::kMemory, dropped.client);
    }
  }
}

rtl::UniqueFd ConnectionThreads::TakeQuiet(std::uint64_t key, Arrival& arrival) {
  rtl::MutexLock lock(mutex_);
  auto found = quiet_.find(key);
  if (found == quiet_.end()) return {};
  rtl::UniqueFd connection = std::move(found->second.connection);
  arrival = std::move(found->second.arrival);
  quiet_.erase(found);
  ++handingOver_;
  return connection;
}

void ConnectionThreads::CloseOverdue() {
  CloseQuiet(Clock::now());
}

void ConnectionThreads::CloseQuiet(Clock::time_point upTo) {
  rtl::MutexLock lock(mutex_);
  std::uint64_t expirations;
  (void)!::read(timer_.Get(), &expirations, sizeof expirations);
  while (!quiet_.empty() && quiet_.begin()->second.arrival.headDeadline <= upTo) {
    Release(quiet_.begin()->second.arrival);
    quiet_.erase(quiet_.begin());  // closes it, and so stops watching it
  }
  timerArmed_ = false;
  if (!quiet_.empty()) ArmTimer(quiet_.begin()->second.arrival.headDeadline);
}

void ConnectionThreads::ArmTimer(Clock::time_point at) {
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

bool ConnectionThreads::NextTurn(Worker& worker, bool served) {
  rtl::MutexLock lock(mutex_);
  CheckCounts();
  if (served) {
    --finishing_;
    if (--serving_ == 0) idled_.NotifyAll();
  }
  if (!acceptingStopped_ && waiting_ < waitingThreads_) {
    ++waiting_;
    return true;
  }
  ++idle_;
  const bool wanted =
      ready_.WaitFor(lock, idleTime_, [&]() REQUIRES(mutex_) { return stopping_ || openings_ > 0; });
  --idle_;
  if (stopping_) return false;
  if (!wanted) {
    // Not wanted for a while: the crowd that made this thread has gone. It ends, and the next thread to end
    // (or to be made, or the stop) joins it.
    JoinEnded();
    ended_.splice(ended_.end(), workers_, worker.self);
    return false;
  }
  --openings_;  // Replace counted it as waiting
  return true;
}

void ConnectionThreads::CheckCounts() const {
  // A stop leaves the counts as they fall: an idle thread asked to wait ends instead.
  if (stopping_) return;
  assert(openings_ <= idle_);
  assert(finishing_ <= serving_);
  assert(handingOver_ <= waiting_);  // only a waiting thread takes a connection from the quiet set
  assert(waiting_ + serving_ + (idle_ - openings_) <= workers_.size());
  assert(workers_.size() <= maxThreads_);
  assert(ended_.size() <= 1);
}

bool ConnectionThreads::Replace() {
  if (idle_ > openings_) {
    ++openings_;
    ready_.NotifyOne();
  } else if (AtCap()) {
    return true;
  } else if (!MakeThread()) {
    return false;
  }
  ++waiting_;
  return true;
}

bool ConnectionThreads::AtCap() {
  JoinEnded();
  return workers_.size() >= maxThreads_;
}

void ConnectionThreads::JoinEnded() {
  for (Worker& worker : ended_) ::pthread_join(worker.thread, nullptr);
  ended_.clear();
}

bool ConnectionThreads::MakeThread(rtl::UniqueFd connection, const Arrival& arrival) {
  Worker& worker = workers_.emplace_back();
  worker.owner = this;
  worker.self = std::prev(workers_.end());
  worker.connection = std::move(connection);
  worker.first = arrival;
  pthread_attr_t attributes;
  bool made = false;
  if (::pthread_attr_init(&attributes) == 0) {
    made = ::pthread_attr_setstacksize(&attributes, kStackSize) == 0 &&
           ::pthread_create(&worker.thread, &attributes, &ConnectionThreads::Run, &worker) == 0;
    ::pthread_attr_destroy(&attributes);
  }
  if (!made) workers_.pop_back();
  return made;
}

ConnectionThreads::Counts ConnectionThreads::Count() {
  rtl::MutexLock lock(mutex_);
  return {serving_ + handingOver_ + quiet_.size(), workers_.size()};
}

void ConnectionThreads::StopAccepting() {
  {
    rtl::MutexLock lock(mutex_);
    if (!acceptingStopped_ && events_) {
      acceptingStopped_ = true;
      // Refuses new connections from now on, and wakes every waiting thread.
      for (const Listener& listener : listeners_) ::shutdown(listener.fd, SHUT_RDWR);
      const std::uint64_t one = 1;
      (void)!::write(stopSignal_.Get(), &one, sizeof one);
    }
    acceptingStopped_ = true;
    waitersGone_.Wait(lock, [&]() REQUIRES(mutex_) { return waiting_ == 0; });
    // No thread waits any more, so none is turning a connection away with a spare.
    for (Listener& listener : listeners_) {
      rtl::MutexLock spare(listener.spareMutex);
      listener.spare.Reset();
    }
  }
  CloseQuiet(Clock::time_point::max());
}

bool ConnectionThreads::WaitUntilIdle(Clock::time_point deadline) {
  rtl::MutexLock lock(mutex_);
  return idled_.WaitUntil(lock, deadline, [&]() REQUIRES(mutex_) { return serving_ == 0; });
}

void ConnectionThreads::CutServed() {
  rtl::MutexLock lock(mutex_);
  for (Worker& worker : workers_) {
    rtl::MutexLock connection(worker.mutex);
    if (!worker.connection) continue;
    worker.cut = true;
    ::shutdown(worker.connection.Get(), SHUT_RDWR);
  }
}

void ConnectionThreads::Stop() {
  StopAccepting();
  {
    rtl::MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.NotifyAll();
  // No thread is made any more, so the list stays as it is.
  std::list<Worker>& workers = WorkersWhenStopping();
  for (Worker& worker : workers) {
    rtl::MutexLock lock(worker.mutex);
    if (worker.connection) ::shutdown(worker.connection.Get(), SHUT_RDWR);
  }
  for (Worker& worker : workers) ::pthread_join(worker.thread, nullptr);
  workers.clear();
  rtl::MutexLock lock(mutex_);
  JoinEnded();
}

}  // namespace http
