#include "tests/support/KillAtSyscall.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtl/UniqueFd.h"

namespace testing_support {

namespace {

std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// In the child: hands every call of `number` to a supervisor through a listener descriptor, whose number
// goes to `report`. Returns false when the kernel refuses.
bool SuperviseCalls(long number, int report) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof filter / sizeof filter[0], filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int listener =
      int(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  return ::write(report, &listener, sizeof listener) == sizeof listener;
}

}  // namespace

namespace {

// What the supervisor does with one call: let it go through, fail it with an error number, or kill the child.
constexpr int kLetThrough = 0;
constexpr int kKill = -1;

// Runs `work` in a forked child whose calls of `number` wait for `decide` (given the call's ordinal, 1 for
// the first). Returns an empty text once the child was killed or ended by itself, with its exit status in
// `status`
// (-1 when killed), else why not.
std::string Supervise(long number, const std::function<int(int)>& decide, const std::function<int()>& work,
                      int& status) {
  status = -1;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return SystemError("pipe");
  rtl::UniqueFd reading(pipeEnds[0]), writing(pipeEnds[1]);

  const pid_t child = ::fork();
  if (child < 0) return SystemError("fork");
  if (child == 0) {
    if (!SuperviseCalls(number, writing.Get())) ::_exit(111);
    ::_exit(work());
  }
  writing.Reset();
  const auto killChild = [child] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };

  int childListener = -1;
  if (::read(reading.Get(), &childListener, sizeof childListener) != sizeof childListener) {
    killChild();
    return "the kernel does not hand system calls to a supervisor";
  }
  const rtl::UniqueFd childProcess(int(::syscall(SYS_pidfd_open, child, 0)));
  const rtl::UniqueFd listener(
      childProcess ? int(::syscall(SYS_pidfd_getfd, childProcess.Get(), childListener, 0)) : -1);
  if (!listener) {
    const std::string reason = SystemError("the child's listener cannot be taken over");
    killChild();
    return reason;
  }

  for (int call = 1;; ++call) {
    pollfd ready{listener.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) {
      killChild();
      return "the child made " + std::to_string(call - 1) + " such calls and then neither another nor ended";
    }
    if (!(ready.revents & POLLIN)) {  // the child is gone
      int waited = 0;
      if (::waitpid(child, &waited, 0) != child || !WIFEXITED(waited))
        return "the child did not end by itself";
      status = WEXITSTATUS(waited);
      return "";
    }
    seccomp_notif request{};
    if (::ioctl(listener.Get(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      killChild();
      return SystemError("receiving the call");
    }
    const int decision = decide(call);
    if (decision == kKill) {
      killChild();
      return "";
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    if (decision == kLetThrough)
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
      response.error = -decision;
    if (::ioctl(listener.Get(), SECCOMP_IOCTL_NOTIF_SEND, &response) != 0) {
      killChild();
      return SystemError("answering the call");
    }
  }
}

}  // namespace

std::string RunKilledAtSyscall(long number, int n, const std::function<void()>& work) {
  int status = 0;
  const std::string reason = Supervise(
      number, [n](int call) { return call == n ? kKill : kLetThrough; },
      [&work] {
        work();
        return 0;
      },
      status);
  if (!reason.empty()) return reason;
  return status == -1 ? "" : "the child ended before its call " + std::to_string(n);
}

int RunFailingSyscall(long number, const std::function<int(int)>& errorFor, const std::function<int()>& work,
                      std::string& reason) {
  int status = 0;
  reason = Supervise(
      number, [&errorFor](int call) { return std::max(errorFor(call), 0); }, work, status);
  return reason.empty() ? status : -1;
}

}  // namespace testing_support
