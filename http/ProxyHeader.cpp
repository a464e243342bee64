#include "http/ProxyHeader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "rtl/WaitReady.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kVersion2 = 0x20;
constexpr std::uint8_t kLocal = 0x00, kProxy = 0x01;
constexpr std::uint8_t kUnspecified = 0x00, kTcp4 = 0x11, kTcp6 = 0x21, kUnixStream = 0x31;
constexpr std::size_t kTcp4Addresses = 12, kTcp6Addresses = 36;

// Reads exactly `size` bytes by `deadline`; how many came before the end, the deadline or a failure.
std::size_t ReceiveExactly(int fd, std::uint8_t* into, std::size_t size, Clock::time_point deadline) {
  std::size_t received = 0;
  while (received < size) {
    const ssize_t got = ::recv(fd, into + received, size - received, MSG_DONTWAIT);
    if (got > 0) {
      received += std::size_t(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (Clock::now() >= deadline) break;
    if (rtl::WaitReady(fd, POLLIN, deadline) == rtl::Readiness::kFailed) break;
  }
  return received;
}

std::size_t RestLength(std::span<const std::uint8_t> fixed) {
  return std::size_t(fixed[14]) << 8 | fixed[15];
}

}  // namespace

ProxyHeader::Result ProxyHeader::Parse(std::span<const std::uint8_t> header) {
  const Result invalid{Outcome::kInvalid, {}};
  if (header.size() < kFixedSize || !std::equal(kSignature.begin(), kSignature.end(), header.begin()))
    return invalid;
  const std::uint8_t versionAndCommand = header[12], family = header[13];
  const std::size_t rest = RestLength(header);
  if ((versionAndCommand & 0xF0) != kVersion2 || rest > kMaxRest || header.size() < kFixedSize + rest)
    return invalid;
  const std::uint8_t command = versionAndCommand & 0x0F;
  if (command == kLocal) return {Outcome::kLocal, {}};
  if (command != kProxy) return invalid;
  const std::uint8_t* addresses = header.data() + kFixedSize;
  if (family == kTcp4 && rest >= kTcp4Addresses) return {Outcome::kClient, IpAddress::FromIpv4(addresses)};
  if (family == kTcp6 && rest >= kTcp6Addresses) {
    IpAddress::Bytes bytes;
    std::copy(addresses, addresses + bytes.size(), bytes.begin());
    return {Outcome::kClient, IpAddress(bytes)};
  }
  // A connection the proxy cannot tell an internet address for (its own, or a local socket's) is the
  // proxy's, as the protocol asks; one over a datagram protocol is no connection of this service's.
  if (family == kUnspecified || (family & 0xF0) == (kUnixStream & 0xF0)) return {Outcome::kLocal, {}};
  return invalid;
}

ProxyHeader::Result ProxyHeader::Read(int fd, Clock::time_point deadline) {
  std::array<std::uint8_t, kFixedSize + kMaxRest> header;
  const std::size_t fixed = ReceiveExactly(fd, header.data(), kFixedSize, deadline);
  if (fixed == 0) return {Outcome::kNothing, {}};
  if (fixed < kFixedSize) return {Outcome::kInvalid, {}};
  // A signature that does not match, or a length over the bound, is refused before more is read.
  const std::size_t rest = RestLength(header);
  if (rest > kMaxRest || !std::equal(kSignature.begin(), kSignature.end(), header.begin()))
    return {Outcome::kInvalid, {}};
  if (ReceiveExactly(fd, header.data() + kFixedSize, rest, deadline) < rest) return {Outcome::kInvalid, {}};
  return Parse(std::span(header.data(), kFixedSize + rest));
}

bool ProxyHeader::BeginsOne(std::string_view firstBytes) {
  // Five bytes of the signature already hold a NUL, which no request line has.
  constexpr std::string_view kVersion2Start("\r\n\r\n\0", 5);
  return firstBytes.starts_with(kVersion2Start) || firstBytes.starts_with("PROXY ");
}

}  // namespace http
