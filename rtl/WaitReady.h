#pragma once

#include <chrono>

namespace rtl {

enum class Readiness {
  kReady,     // the descriptor is ready for what was asked, or has an error or hang-up to report
  kTimedOut,  // the deadline passed first
  kFailed,    // the wait itself failed (errno says why)
};

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT) or `deadline` passes. It looks at least
// once, so that a deadline already past still finds what is there; a signal that interrupts the wait does not
// end it before the deadline.
Readiness WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace rtl
