#include "http/ConnectionThreads.h"

#include <fcntl.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "http/Connection.h"

namespace http {

namespace {

rtl::UniqueFd SpareDescriptor() {
  return rtl::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

void ConnectionThreads::Start(const std::vector<rtl::UniqueFd>& listeners) {
  std::lock_guard lock(mutex_);
  openings_.reserve(listeners.size());  // a listener wants at most one idle thread at a time
  // Made here, so that a started service holds all the descriptors it keeps for itself.
  for (const rtl::UniqueFd& socket : listeners)
    listeners_.emplace_back(socket.Get()).spare = SpareDescriptor();
  for (Listener& listener : listeners_) {
    if (!MakeThread(listener)) throw std::system_error(EAGAIN, std::generic_category(), "connection thread");
    ++listener.accepting;
  }
}

void* ConnectionThreads::Run(void* worker) {
  auto& self = *static_cast<Worker*>(worker);
  self.owner->Work(self);
  return nullptr;
}

void ConnectionThreads::Work(Worker& worker) {
  Connection connection(pool_, limits_, budget_, observer_);
  // A thread made for a connection serves it first.
  bool taken = bool(worker.connection);
  std::string peer = std::move(worker.firstPeer);
  Listener* listener = worker.listener;
  while (listener) {
    if (!taken) taken = TakeConnection(worker, *listener, peer);
    if (taken) {
      connection.Serve(worker.connection.Get());
      {
        std::lock_guard lock(worker.mutex);
        worker.connection.Reset();
      }
      perAddress_.Release(peer);
    }
    listener = NextListener(*listener, taken);
    taken = false;
  }
}

bool ConnectionThreads::TakeConnection(Worker& worker, Listener& listener, std::string& peer) {
  sockaddr_storage address{};
  rtl::UniqueFd accepted = AcceptOne(listener, address);
  bool admitted = false;
  if (accepted) {
    try {
      peer = ConnectionsPerAddress::KeyOf(address);
      admitted = perAddress_.Admit(peer);
    } catch (const std::bad_alloc&) {
      // No memory to count it: this connection is refused, the next ones may fare better.
    }
  }
  std::lock_guard lock(mutex_);
  --listener.accepting;
  if (acceptingStopped_) acceptorsGone_.notify_all();
  bool taken = admitted && !acceptingStopped_;
  if (taken && listener.accepting == 0 && idle_ <= openings_.size()) {
    // No thread is free to take this one's place at the listener: a new thread serves the connection and
    // this one goes on accepting, so that taking the next connections does not wait for the new thread to
    // start.
    bool handed = false;
    try {
      handed = MakeThread(listener, std::move(accepted), peer);
    } catch (const std::bad_alloc&) {
    }
    if (handed) {
      ++serving_;
    } else {
      perAddress_.Release(peer);
    }
    return false;
  }
  if (taken) {
    try {
      // Another thread waits on the listener before this one serves, so that a slow client holds up no other.
      taken = listener.accepting > 0 || Replace(listener);
    } catch (const std::bad_alloc&) {
      taken = false;
    }
  }
  if (!taken) {
    if (admitted) perAddress_.Release(peer);
    return false;  // closes the connection, if any
  }
  ++serving_;
  std::lock_guard recorded(worker.mutex);
  worker.connection = std::move(accepted);
  return true;
}

rtl::UniqueFd ConnectionThreads::AcceptOne(Listener& listener, sockaddr_storage& peer) {
  while (!acceptingStopped_) {
    socklen_t length = sizeof peer;
    rtl::UniqueFd accepted(::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (accepted) return accepted;
    if (errno == EMFILE || errno == ENFILE) {
      TurnAwayOne(listener);
    } else if (errno == ENOBUFS || errno == ENOMEM) {
      // Memory is short: try again shortly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {};
}

// When the process has no descriptor left, accepting fails at once, whether a connection waits or not. The
// spare descriptor is then given up to take the next connection off the queue and close it, so that its
// client learns at once instead of waiting in a queue that nothing empties, and the thread waits for that
// connection instead of failing over and over. The other threads that found no descriptor wait meanwhile.
void ConnectionThreads::TurnAwayOne(Listener& listener) {
  std::lock_guard lock(listener.spareMutex);
  if (acceptingStopped_) return;
  if (!listener.spare) {
    // Another thread took the spare's place: try again shortly rather than spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listener.spare = SpareDescriptor();
    return;
  }
  listener.spare.Reset();
  rtl::UniqueFd newcomer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  newcomer.Reset();
  listener.spare = SpareDescriptor();
}

ConnectionThreads::Listener* ConnectionThreads::NextListener(Listener& listener, bool served) {
  std::unique_lock lock(mutex_);
  if (served && --serving_ == 0) idled_.notify_all();
  if (!acceptingStopped_ && listener.accepting < kAcceptingPerListener) {
    ++listener.accepting;
    return &listener;
  }
  ++idle_;
  ready_.wait(lock, [&] { return stopping_ || !openings_.empty(); });
  --idle_;
  if (stopping_) return nullptr;
  Listener* next = openings_.back();
  openings_.pop_back();
  return next;
}

bool ConnectionThreads::Replace(Listener& listener) {
  if (idle_ > openings_.size()) {
    openings_.push_back(&listener);  // within the room reserved at the start
    ready_.notify_one();
  } else if (!MakeThread(listener)) {
    return false;
  }
  ++listener.accepting;
  return true;
}

bool ConnectionThreads::MakeThread(Listener& listener, rtl::UniqueFd connection, const std::string& peer) {
  Worker& worker = workers_.emplace_back();
  worker.owner = this;
  worker.listener = &listener;
  worker.connection = std::move(connection);
  worker.firstPeer = peer;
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
  std::lock_guard lock(mutex_);
  return {serving_, workers_.size()};
}

void ConnectionThreads::StopAccepting() {
  std::unique_lock lock(mutex_);
  if (!acceptingStopped_) {
    acceptingStopped_ = true;
    // Wakes the threads waiting in accept; from now on accept fails at once and new connections are refused.
    for (const Listener& listener : listeners_) ::shutdown(listener.fd, SHUT_RDWR);
  }
  acceptorsGone_.wait(lock, [&] {
    for (const Listener& listener : listeners_)
      if (listener.accepting > 0) return false;
    return true;
  });
  for (Listener& listener : listeners_) listener.spare.Reset();
}

bool ConnectionThreads::WaitUntilIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idled_.wait_until(lock, deadline, [&] { return serving_ == 0; });
}

void ConnectionThreads::Stop() {
  StopAccepting();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_all();
  // No thread is made any more, so the list stays as it is.
  for (Worker& worker : workers_) {
    std::lock_guard lock(worker.mutex);
    if (worker.connection) ::shutdown(worker.connection.Get(), SHUT_RDWR);
  }
  for (Worker& worker : workers_) ::pthread_join(worker.thread, nullptr);
  workers_.clear();
}

}  // namespace http
