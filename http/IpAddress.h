#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// An internet address as the service compares them: the 16 bytes of IPv6, an IPv4 address in its
// IPv4-mapped form (::ffff:a.b.c.d), so that a client is the same whether it came over IPv4, as a mapped
// address on an IPv6 socket, or named in a proxy's header.
class IpAddress {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  IpAddress() = default;
  explicit IpAddress(const Bytes& bytes) : bytes_(bytes) {}
  static IpAddress FromIpv4(const std::uint8_t* fourBytes);
  // Dotted IPv4 ("10.1.4.23") or IPv6 ("2001:db8::7", "::ffff:10.1.4.23"), as inet_pton reads them: no
  // brackets, no zone, no leading zeros in IPv4.
  static std::optional<IpAddress> Parse(std::string_view text);
  // The address of an IPv4 or IPv6 socket address.
  static std::optional<IpAddress> Of(const sockaddr_storage& address);

  bool IsIpv4() const;
  // 127.0.0.1 or ::1.
  bool IsLoopback() const;
  const Bytes& bytes() const { return bytes_; }
  // Dotted for IPv4 (a mapped address too), the usual short form for IPv6.
  std::string Text() const;
  bool operator==(const IpAddress&) const = default;

 private:
  Bytes bytes_{};
};

// A range of addresses in CIDR notation ("10.1.4.0/24", "2001:db8:1::/48"), or one address.
class AddressRange {
 public:
  // Empty when `text` is no address or range, or when it has bits set after its prefix ("10.1.4.23/24"),
  // which would leave open whether the address or the range was meant.
  static std::optional<AddressRange> Parse(std::string_view text);

  bool Contains(const IpAddress& address) const;
  // "10.1.4.0/24", "2001:db8::/32", "10.1.4.23/32".
  std::string Text() const;

 private:
  friend class AddressRanges;
  // The address and prefix as written, whatever bits follow the prefix.
  static std::optional<AddressRange> Read(std::string_view text);
  bool HasBitsAfterPrefix() const;
  // The same prefix with the bits after it cleared.
  AddressRange Network() const;

  IpAddress first_;
  unsigned prefix_ = 128;  // of the 128 bits of the mapped form
};

// A list of ranges; an address is in it when one of them contains it.
class AddressRanges {
 public:
  // Addresses and ranges separated by commas or blanks. Throws rtl::EConvertError naming the first entry
  // that is neither.
  static AddressRanges Parse(std::string_view list);

  bool Empty() const { return ranges_.empty(); }
  bool Contains(const IpAddress& address) const;

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace http
