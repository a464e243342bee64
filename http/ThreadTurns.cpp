#include "http/ThreadTurns.h"

#include <cerrno>
#include <iterator>
#include <new>
#include <system_error>

#include "rtl/Invariant.h"

namespace http {

void* ThreadTurns::Thread::Start(void* thread) {
  static_cast<Thread*>(thread)->Run();
  return nullptr;
}

void ThreadTurns::Start() {
  rtl::MutexLock lock(mutex_);
  if (!MakeThread(makeLeader_()))
    throw std::system_error(EAGAIN, std::generic_category(), "connection thread");
  ++leaders_;
}

std::size_t ThreadTurns::LeaderLeft() {
  CheckCounts();
  const std::size_t leaders = leaders_--;
  if (leadingStopped_) leaderLeft_.NotifyAll();
  return leaders;
}

ThreadTurns::Server ThreadTurns::ChooseServer() {
  if (leaders_ == 0 && followers_ <= promotions_ && rejoining_ == 0 && !AtCap()) {
    // No thread is free to lead in this one's place, nor about to be: a new thread serves and this one goes
    // on leading, so that taking the next work does not wait for the new thread to start.
    return Server::kNewThread;
  }
  bool promoted = false;
  try {
    // A thread that has just served leads again in a moment. Making a thread instead, while holding the mutex
    // that those threads need on their way back, would make still more threads under a burst.
    promoted = leaders_ > 0 || rejoining_ > 0 || PromoteNewLeader();
  } catch (const std::bad_alloc&) {
  }
  if (!promoted) return Server::kNone;
  ++serving_;
  return Server::kThisThread;
}

bool ThreadTurns::StartServing(std::unique_ptr<Thread> thread) {
  if (!MakeThread(std::move(thread))) return false;
  ++serving_;
  return true;
}

bool ThreadTurns::Rejoin(Thread& thread, bool served) {
  rtl::MutexLock lock(mutex_);
  CheckCounts();
  if (served) {
    --rejoining_;
    if (--serving_ == 0) noneServes_.NotifyAll();
  }
  if (!leadingStopped_ && leaders_ < leadersWanted_) {
    ++leaders_;
    return true;
  }
  ++followers_;
  const bool promoted =
      promoted_.WaitFor(lock, idleTime_, [&]() REQUIRES(mutex_) { return stopping_ || promotions_ > 0; });
  --followers_;
  if (stopping_) return false;
  if (!promoted) {
    // Unpromoted for a while: the crowd that made this thread has gone. It ends, and the next thread to end
    // (or to be made, or the stop) joins it.
    JoinEnded();
    ended_.splice(ended_.end(), threads_, thread.self_);
    return false;
  }
  --promotions_;  // PromoteNewLeader counted it as leading
  return true;
}

bool ThreadTurns::WaitUntilNoneServes(Clock::time_point deadline) {
  rtl::MutexLock lock(mutex_);
  return noneServes_.WaitUntil(lock, deadline, [&]() REQUIRES(mutex_) { return serving_ == 0; });
}

bool ThreadTurns::BeginStop() {
  {
    rtl::MutexLock lock(mutex_);
    if (stopping_) return false;
    stopping_ = true;
  }
  promoted_.NotifyAll();
  return true;
}

void ThreadTurns::JoinAll() {
  std::list<std::unique_ptr<Thread>>& threads = ThreadsWhenStopping();
  for (const std::unique_ptr<Thread>& thread : threads) ::pthread_join(thread->handle_, nullptr);
  threads.clear();
  rtl::MutexLock lock(mutex_);
  JoinEnded();
}

bool ThreadTurns::PromoteNewLeader() {
  if (followers_ > promotions_) {
    ++promotions_;
    promoted_.NotifyOne();
  } else if (AtCap()) {
    return true;
  } else if (!MakeThread(makeLeader_())) {
    return false;
  }
  ++leaders_;
  return true;
}

bool ThreadTurns::AtCap() {
  JoinEnded();
  return threads_.size() >= maxThreads_;
}

void ThreadTurns::JoinEnded() {
  for (const std::unique_ptr<Thread>& thread : ended_) ::pthread_join(thread->handle_, nullptr);
  ended_.clear();
}

bool ThreadTurns::MakeThread(std::unique_ptr<Thread> made) {
  Thread& thread = *made;
  threads_.push_back(std::move(made));
  thread.self_ = std::prev(threads_.end());
  pthread_attr_t attributes;
  bool started = false;
  if (::pthread_attr_init(&attributes) == 0) {
    started = ::pthread_attr_setstacksize(&attributes, kStackSize) == 0 &&
              ::pthread_create(&thread.handle_, &attributes, &Thread::Start, &thread) == 0;
    ::pthread_attr_destroy(&attributes);
  }
  if (!started) threads_.pop_back();
  return started;
}

void ThreadTurns::CheckCounts() const {
  // A stop leaves the counts as they fall: a follower promoted ends instead.
  if (stopping_) return;
  RTL_INVARIANT(promotions_ <= followers_);
  RTL_INVARIANT(rejoining_ <= serving_);
  RTL_INVARIANT(leaders_ + serving_ + (followers_ - promotions_) <= threads_.size());
  RTL_INVARIANT(threads_.size() <= maxThreads_);
  RTL_INVARIANT(ended_.size() <= 1);
}

}  // namespace http
