/*
 * Polls the descriptor in a loop, recomputing the time left on each pass, so a poll cut short by a
 * signal resumes with only the remainder.
 */
#include "rtl/WaitReady.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace rtl {

Readiness WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd waiting{fd, events, 0};
    // A past deadline gives poll 0, and a far one is capped at 2^30 ms per pass.
    const int ready = ::poll(&waiting, 1, int(std::clamp<long long>(left, 0, 1 << 30)));
    if (ready > 0) return Readiness::kReady;
    if (ready < 0 && errno != EINTR) return Readiness::kFailed;
    if (left <= 0) return Readiness::kTimedOut;
  }
}

}  // namespace rtl
