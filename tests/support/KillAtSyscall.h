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

// Runs `work` in a forked child process in which the `n`-th call of the system call `number` fails with the
// error number errorFor(n), or goes through where that is 0: a failing disk or file server at exact points.
// Returns `work`'s value, the child's exit status, or -1 with `reason` when the child could not be supervised
// to its end (the kernel cannot hand a system call to another process to decide, say). Fork only from a test
// whose other threads have ended.
int RunFailingSyscall(long number, const std::function<int(int n)>& errorFor,
                      const std::function<int()>& work, std::string& reason);

}  // namespace testing_support
