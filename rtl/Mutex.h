#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// What each mutex guards, said so that clang's -Wthread-safety checks it at every use (libstdc++'s own mutex
// carries no such attributes). Other compilers ignore them.
#if defined(__clang__)
#define RTL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define RTL_THREAD_ATTRIBUTE(x)
#endif
#define CAPABILITY(x) RTL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY RTL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) RTL_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) RTL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) RTL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) RTL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RTL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RTL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) RTL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define RETURN_CAPABILITY(x) RTL_THREAD_ATTRIBUTE(lock_returned(x))
// For the few places whose safety rests on an order of events the analysis cannot see; each says why.
#define NO_THREAD_SAFETY_ANALYSIS RTL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace rtl {

class ConditionVariable;
class MutexLock;

// A mutex whose holders and guarded members clang can check.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a mutex from its making to its end; it may let go of it meanwhile and take it again, and a condition
// variable waits with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }
  bool Holds() const { return lock_.owns_lock(); }

 private:
  friend class ConditionVariable;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex. The predicates run with the mutex held: a lambda that reads guarded
// members says so with REQUIRES.
class ConditionVariable {
 public:
  void NotifyOne() noexcept { changed_.notify_one(); }
  void NotifyAll() noexcept { changed_.notify_all(); }

  void Wait(MutexLock& lock) { changed_.wait(lock.lock_); }
  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate done) {
    changed_.wait(lock.lock_, done);
  }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return changed_.wait_until(lock.lock_, deadline);
  }
  // Whether `done` holds at the end (false: the deadline came first).
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    return changed_.wait_until(lock.lock_, deadline, done);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& wait, Predicate done) {
    return changed_.wait_for(lock.lock_, wait, done);
  }

 private:
  std::condition_variable changed_;
};

}  // namespace rtl
