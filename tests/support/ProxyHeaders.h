#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// A header of the PROXY protocol's version 2: the signature, version and command, family, the length of
// the rest, and the rest (addresses, ports, TLVs) as given.
inline std::string ProxyV2(std::uint8_t versionAndCommand, std::uint8_t family, const std::string& rest) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += char(versionAndCommand);
  header += char(family);
  header += char(rest.size() >> 8);
  header += char(rest.size() & 0xff);
  return header + rest;
}

}  // namespace testing_support
