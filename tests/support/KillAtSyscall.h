#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Runs `work` in a forked child process and kills it (kill -9) the moment it enters its `n`-th call of the
// system call `number`, the calls before going through: a crash at an exact point, without any race. The
// child runs single-threaded from this thread, so fork only from a test whose other threads have ended.
// Returns an empty text once the child was killed there, else why not (the kernel cannot stop a process at
// a system call for another one to decide, the child ended first, or 30 s passed).
std::string RunKilledAtSyscall(long number, int n, const std::function<void()>& work);

}  // namespace testing_support
