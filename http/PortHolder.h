#pragma once

#include <cstdint>
#include <string>

namespace http {

// Who listens on the TCP port `port` of this machine, in words for the message of a start whose port is
// taken, as far as this process may see it (the listening sockets' owners are public; which process holds a
// socket only for processes this one may look into, its own user's or all for root):
// - this program running as the system unit named after it ("bedsore-server.service": the holder's own
//   control group says so, or, for a holder this user may not look into, a process of that unit of the
//   listener's user): how to stop it, or to use another port;
// - another copy of this program: its process number and user;
// - another program: its name, process number and user, or only its user.
// Empty when nothing can be told (no listener seen, as from another network namespace).
std::string PortHolderText(std::uint16_t port);

}  // namespace http
