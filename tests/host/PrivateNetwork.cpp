#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rtl/UniqueFd.h"

namespace {

// The real program listens on its port field's 8080, which another test process, or another program on the
// machine, may hold at the same time. Where it may (as root), each test process therefore gets a network of
// its own with just the loopback, before any thread or socket exists: the test's database cluster, the
// programs it starts and their clients all meet there, and 8080 is always free. Elsewhere the tests share the
// machine's network and wait for, or skip on, a taken port.
bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const rtl::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(control.Get(), SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(control.Get(), SIOCSIFFLAGS, &request) == 0;
  return up;
}

[[maybe_unused]] const bool kPrivateNetwork = EnterPrivateNetwork();

}  // namespace
