/*
 * Tests rtl::WaitReady on a connected Unix socket pair. A table of cases first prepares the pair:
 * bytes written, the far end closed, or the near end's send buffer filled. It then checks whether
 * waiting on the near end for POLLIN or POLLOUT gives kReady or kTimedOut. A second test signals
 * the waiting thread and expects the wait to end only by data or by the deadline. Each case builds
 * a fresh pair, so no state carries over.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "rtl/UniqueFd.h"
#include "rtl/WaitReady.h"

namespace {

using rtl::Readiness;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() {
    int fds[2];
    // Both ends are non-blocking so that FillSendBuffer's sends return once the buffer is full. If
    // socketpair fails, both ends stay empty and the callers' ASSERT_TRUE stops the case.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      near = rtl::UniqueFd(fds[0]);
      far = rtl::UniqueFd(fds[1]);
    }
  }
  rtl::UniqueFd near, far;
};

void FillSendBuffer(int fd) {
  const std::string block(65536, 'x');
  // Stops at the first send that moves nothing, which is EAGAIN once the near end's buffer is
  // full.
  while (::send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }
}

TEST(WaitReady, TellsReadyOrTimedOutByWhatTheSocketHolds) {
  struct Case {
    std::string what;
    std::function<void(SocketPair&)> setUp;
    short events;
    std::chrono::milliseconds wait;  // from now; negative: a deadline already past
    Readiness expected;
  };
  const Case cases[] = {
      {"bytes already there, deadline past: looks once all the same",
       [](SocketPair& pair) { ASSERT_EQ(::write(pair.far.Get(), "x", 1), 1); }, POLLIN, -5ms,
       Readiness::kReady},
      {"bytes already there", [](SocketPair& pair) { ASSERT_EQ(::write(pair.far.Get(), "x", 1), 1); }, POLLIN,
       1000ms, Readiness::kReady},
      {"nothing to read, deadline past", [](SocketPair&) {}, POLLIN, -5ms, Readiness::kTimedOut},
      {"nothing to read within the wait", [](SocketPair&) {}, POLLIN, 50ms, Readiness::kTimedOut},
      {"the other end closed: its end is there to read", [](SocketPair& pair) { pair.far.Reset(); }, POLLIN,
       1000ms, Readiness::kReady},
      {"room to write", [](SocketPair&) {}, POLLOUT, 0ms, Readiness::kReady},
      {"no room to write within the wait", [](SocketPair& pair) { FillSendBuffer(pair.near.Get()); }, POLLOUT,
       50ms, Readiness::kTimedOut},
      {"no room to write, but the other end closed",
       [](SocketPair& pair) {
         // The buffer is filled before the far end closes, so only the closing can make the near
         // end ready.
         FillSendBuffer(pair.near.Get());
         pair.far.Reset();
       },
       POLLOUT, 1000ms, Readiness::kReady},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    SocketPair pair;
    ASSERT_TRUE(pair.near && pair.far);
    test.setUp(pair);
    // A wait of -5ms gives a deadline 5 ms in the past before WaitReady is even called.
    const Clock::time_point deadline = Clock::now() + test.wait;
    EXPECT_EQ(rtl::WaitReady(pair.near.Get(), test.events, deadline), test.expected);
    // A time-out is never told before the deadline.
    if (test.expected == Readiness::kTimedOut) {
      EXPECT_GE(Clock::now(), deadline);
    }
  }
}

// SIGUSR1's default action ends the process, so this empty handler lets the signal only interrupt
// the wait.
void Interrupted(int) {}

// A signal that interrupts the wait (its handler installed without SA_RESTART, as poll is never restarted
// anyway) ends neither a wait that is then answered nor one that runs to its deadline.
TEST(WaitReady, ASignalDoesNotEndTheWait) {
  // sa_flags stays zero, so SA_RESTART is not set.
  struct sigaction interrupting {};
  interrupting.sa_handler = &Interrupted;
  sigemptyset(&interrupting.sa_mask);
  struct sigaction earlier {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &earlier), 0);

  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "bytes come after the signal" : "nothing comes");
    SocketPair pair;
    ASSERT_TRUE(pair.near && pair.far);
    const Clock::time_point deadline = Clock::now() + 600ms;
    // The promise gives the main thread the async worker's pthread id, so pthread_kill targets the
    // thread that waits.
    std::promise<pthread_t> waiterPromise;
    std::future<pthread_t> waiter = waiterPromise.get_future();
    auto waited = std::async(std::launch::async, [&] {
      waiterPromise.set_value(::pthread_self());
      return rtl::WaitReady(pair.near.Get(), POLLIN, deadline);
    });
    const pthread_t thread = waiter.get();
    // The first sleep gives the waiter time to enter the wait. The second lets the signal arrive
    // before any byte is written.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::pthread_kill(thread, SIGUSR1), 0);
    std::this_thread::sleep_for(100ms);
    if (answered) {
      ASSERT_EQ(::write(pair.far.Get(), "x", 1), 1);
      EXPECT_EQ(waited.get(), Readiness::kReady);
    } else {
      EXPECT_EQ(waited.get(), Readiness::kTimedOut);
      EXPECT_GE(Clock::now(), deadline);
    }
  }
  ::sigaction(SIGUSR1, &earlier, nullptr);
}

}  // namespace
