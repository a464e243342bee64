#pragma once

#include <string>
#include <string_view>

namespace rtl {

// A host as it stands before ":port" in an address: an IPv6 address in brackets, any other as it is.
inline std::string BracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

}  // namespace rtl
