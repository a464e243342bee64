#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/IpAddress.h"

namespace http {

// The names by which the clients reach this server, against which the Host of a request is checked: a web
// page that a name of its own was made to lead here (DNS rebinding) asks for that name, not for one of
// these. An address of this machine, written as such, and "localhost" are always this server.
class HostNames {
 public:
  // Host names or addresses separated by commas or blanks ("bedsore.ward.example, 10.1.2.5,
  // [2001:db8::5]"). Throws rtl::EConvertError naming the first entry that is neither.
  static HostNames Parse(std::string_view list);

  bool Empty() const { return names_.empty() && addresses_.empty(); }
  // Whether a Host header's value ("name", "name:8080", "10.1.2.5:8080", "[2001:db8::5]:8080") is one of the
  // names or addresses, or an address of this machine; `socket` is the request's connection, whose own
  // address is the first of those.
  bool Includes(std::string_view host, int socket) const;

 private:
  std::vector<std::string> names_;  // in lower case, without a final dot
  std::vector<IpAddress> addresses_;
};

}  // namespace http
