#include "http/ConnectionThreads.h"

#include <sys/socket.h>
#include <unistd.h>

#include "http/Connection.h"

namespace http {

void ConnectionThreads::Serve(int fd, std::string peer) {
  if (!perAddress_.Admit(peer)) {
    ::close(fd);
    return;
  }
  bool taken = false;
  try {
    taken = Hand(fd, peer);
  } catch (...) {
    perAddress_.Release(peer);
    throw;
  }
  if (!taken) {
    ::close(fd);
    perAddress_.Release(peer);
  }
}

bool ConnectionThreads::Hand(int fd, const std::string& peer) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (idle_ > 0) {
    waiting_.emplace_back(fd, peer);
    --idle_;
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  Worker& worker = workers_.emplace_back();
  worker.owner = this;
  worker.fd = fd;
  pthread_attr_t attributes;
  bool made = false;
  try {
    worker.peer = peer;
    if (::pthread_attr_init(&attributes) == 0) {
      made = ::pthread_attr_setstacksize(&attributes, kStackSize) == 0 &&
             ::pthread_create(&worker.thread, &attributes, &ConnectionThreads::Run, &worker) == 0;
      ::pthread_attr_destroy(&attributes);
    }
  } catch (...) {
    workers_.pop_back();
    throw;
  }
  if (!made) workers_.pop_back();
  return made;
}

void* ConnectionThreads::Run(void* worker) {
  auto& self = *static_cast<Worker*>(worker);
  self.owner->ServeAll(self);
  return nullptr;
}

void ConnectionThreads::ServeAll(Worker& worker) {
  Connection connection(pool_, limits_, budget_, observer_);
  int fd = worker.fd;
  while (fd >= 0) {
    connection.Serve(fd);
    {
      std::lock_guard lock(worker.mutex);
      ::close(fd);
      worker.fd = -1;
    }
    perAddress_.Release(worker.peer);
    fd = WaitForConnection(worker);
  }
}

int ConnectionThreads::WaitForConnection(Worker& worker) {
  std::unique_lock lock(mutex_);
  ++idle_;
  idled_.notify_all();
  ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
  if (stopping_) return -1;
  // Taken and recorded at once, so that a stop either finds it here or has already closed it.
  std::lock_guard taken(worker.mutex);
  worker.fd = waiting_.back().first;
  worker.peer = std::move(waiting_.back().second);
  waiting_.pop_back();
  return worker.fd;
}

ConnectionThreads::Counts ConnectionThreads::Count() {
  std::lock_guard lock(mutex_);
  return {workers_.size() - idle_, workers_.size()};
}

bool ConnectionThreads::WaitUntilIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idled_.wait_until(lock, deadline, [&] { return idle_ == workers_.size() && waiting_.empty(); });
}

void ConnectionThreads::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (const auto& [fd, peer] : waiting_) {
      ::close(fd);
      perAddress_.Release(peer);
    }
    waiting_.clear();
  }
  ready_.notify_all();
  for (Worker& worker : workers_) {
    std::lock_guard lock(worker.mutex);
    if (worker.fd >= 0) ::shutdown(worker.fd, SHUT_RDWR);
  }
  for (Worker& worker : workers_) ::pthread_join(worker.thread, nullptr);
  workers_.clear();
}

}  // namespace http
