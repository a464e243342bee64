#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "rtl/Mutex.h"

namespace http {

// The connection threads' turns, in the leader/followers way, and nothing of sockets: how many threads
// exist, which of them lead, follow or serve, and whether a thread that is free leads, follows or ends.
//
// Leaders wait for work (a few at a time, `leaders`: they wait on the same events, each taking the next);
// a leader that finds a connection to serve first has a new leader promoted in its place (a follower, or a
// new thread), so that a slow client never holds up the next, and then serves it itself: no hand-over. A
// thread that has served rejoins as a leader while too few lead, or else as a follower, asleep until it is
// promoted; one that follows for `idleTime` unpromoted ends, so that a crowd's threads are given back once
// it has gone. So there are about as many threads as connections were being served at once lately, and
// never more than `maxThreads`: at that many, a thread serves with no leader promoted in its place, and work
// waits until a thread is free.
//
// The counts, under mutex_: every thread in threads_ is counted in at most one of leaders_ (leading, or on
// its way there: counted by whoever sent it), serving_ (from when it took its connection, or was made for
// one, until Rejoin; rejoining_ counts those of them past serving, on their way to Rejoin) and followers_ -
// promotions_ (asleep in Rejoin, not yet promoted); in none only while it passes from leading to
// ChooseServer with no mutex. So, checked at each turn until a stop:
//   promotions_ <= followers_,  rejoining_ <= serving_,
//   leaders_ + serving_ + (followers_ - promotions_) <= threads_.size() <= maxThreads_,
//   ended_.size() <= 1 (the thread that ended last, not yet joined).
// A thread leaves threads_ only on its own, from following, and never once stopping_ is set, so Stop may
// walk the list without the mutex.
class ThreadTurns {
 public:
  using Clock = std::chrono::steady_clock;
  // Small stacks, so that many connections being served cost little memory.
  static constexpr std::size_t kStackSize = 256 * 1024;

  // One thread of the set, and what it does. Run calls Rejoin between turns and returns when that says to
  // end.
  class Thread {
   public:
    Thread() = default;
    virtual ~Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

   private:
    friend class ThreadTurns;
    virtual void Run() = 0;
    static void* Start(void* thread);
    pthread_t handle_{};
    std::list<std::unique_ptr<Thread>>::iterator self_;  // in threads_, or in ended_ once it has ended
  };
  // A thread that starts by leading.
  using MakeLeader = std::function<std::unique_ptr<Thread>()>;

  ThreadTurns(std::size_t leaders, std::size_t maxThreads, Clock::duration idleTime, MakeLeader makeLeader)
      : leadersWanted_(leaders),
        maxThreads_(std::max<std::size_t>(1, maxThreads)),
        idleTime_(idleTime),
        makeLeader_(std::move(makeLeader)) {}
  // Stop first: a thread still running uses what its owner holds.
  ~ThreadTurns() = default;
  ThreadTurns(const ThreadTurns&) = delete;
  ThreadTurns& operator=(const ThreadTurns&) = delete;

  rtl::Mutex& Mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // The first leader; throws std::system_error when it cannot be made.
  void Start() EXCLUDES(mutex_);

  // A leader has stopped leading, with work found or none; the leaders before it left.
  std::size_t LeaderLeft() REQUIRES(mutex_);
  enum class Server {
    kThisThread,  // counted as serving, a new leader promoted in its place (or none, at the cap)
    kNewThread,   // none is free to lead in its place, nor about to be: StartServing a new thread instead
    kNone,        // no thread can be made below the cap: the work is turned away
  };
  // For a leader that has found work: who serves it.
  Server ChooseServer() REQUIRES(mutex_);
  // Makes a thread that starts by serving what it was made with; false when it cannot be made.
  bool StartServing(std::unique_ptr<Thread> thread) REQUIRES(mutex_);
  // A thread is past serving and about to Rejoin; counted without the mutex, as it leaves its work.
  void Rejoining() { ++rejoining_; }
  // Where a thread goes next, after serving or after leading found no work: to lead again while few lead, or
  // to follow until promoted; false when stopping, or when it has followed for idleTime unpromoted (it has
  // then left threads_ and is to end; the next thread to end, or to be made, or the stop joins it).
  bool Rejoin(Thread& thread, bool served) EXCLUDES(mutex_);

  // No thread leads from now on: calls `wakeLeaders` (under the mutex, so that a leader that leaves and
  // finds leading stopped has found it stopped for what it leads on too), then waits until those leading
  // have left.
  template <typename WakeLeaders>
  void StopLeading(WakeLeaders wakeLeaders) EXCLUDES(mutex_) {
    rtl::MutexLock lock(mutex_);
    leadingStopped_ = true;
    wakeLeaders();
    leaderLeft_.Wait(lock, [&]() REQUIRES(mutex_) { return leaders_ == 0; });
  }
  // Waits until none serves, or until `deadline`; false then.
  bool WaitUntilNoneServes(Clock::time_point deadline) EXCLUDES(mutex_);
  // Calls `visit` for each thread, under the mutex.
  template <typename Visit>
  void ForEach(Visit visit) EXCLUDES(mutex_) {
    rtl::MutexLock lock(mutex_);
    for (const std::unique_ptr<Thread>& thread : threads_) visit(*thread);
  }
  // Ends every thread: wakes the followers, calls `wake` for each thread so that one serving gets to its end
  // soon, and joins them all.
  template <typename Wake>
  void Stop(Wake wake) EXCLUDES(mutex_) {
    if (!BeginStop()) return;
    for (const std::unique_ptr<Thread>& thread : ThreadsWhenStopping()) wake(*thread);
    JoinAll();
  }

  // Serving, or made to serve and not yet rejoined.
  std::size_t Serving() const REQUIRES(mutex_) { return serving_; }
  std::size_t Threads() const REQUIRES(mutex_) { return threads_.size(); }

 private:
  // False when a stop has begun already.
  bool BeginStop() EXCLUDES(mutex_);
  void JoinAll() EXCLUDES(mutex_);
  // Before a leader serves: promotes a follower, or makes a new leader, or none at the thread cap. False
  // when no thread can be made below the cap.
  bool PromoteNewLeader() REQUIRES(mutex_);
  // Whether as many threads exist as may; joins the one that ended last first.
  bool AtCap() REQUIRES(mutex_);
  void JoinEnded() REQUIRES(mutex_);
  bool MakeThread(std::unique_ptr<Thread> thread) REQUIRES(mutex_);
  // From stopping_ on no thread is made and none leaves the list on its own, so the list may be walked
  // without the mutex (while its threads, which need the mutex, end).
  std::list<std::unique_ptr<Thread>>& ThreadsWhenStopping() NO_THREAD_SAFETY_ANALYSIS { return threads_; }
  void CheckCounts() const REQUIRES(mutex_);

  const std::size_t leadersWanted_;
  const std::size_t maxThreads_;
  const Clock::duration idleTime_;
  const MakeLeader makeLeader_;
  mutable rtl::Mutex mutex_;
  rtl::ConditionVariable promoted_;    // a follower is promoted, or stopping
  rtl::ConditionVariable noneServes_;  // serving_ is down to none
  rtl::ConditionVariable leaderLeft_;  // a leader has left after leading stopped
  std::list<std::unique_ptr<Thread>> threads_ GUARDED_BY(mutex_);
  std::list<std::unique_ptr<Thread>> ended_ GUARDED_BY(mutex_);  // left threads_ on their own, until joined
  std::size_t leaders_ GUARDED_BY(mutex_) = 0;
  std::size_t followers_ GUARDED_BY(mutex_) = 0;
  std::size_t promotions_ GUARDED_BY(mutex_) = 0;  // followers promoted, not yet awake
  std::size_t serving_ GUARDED_BY(mutex_) = 0;
  // Counted up without the mutex (Rejoining), down under it (Rejoin).
  std::atomic<std::size_t> rejoining_ = 0;
  bool leadingStopped_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace http
