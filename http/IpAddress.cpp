/*
 * Holds every address as 16 bytes, with IPv4 in its mapped form ::ffff:a.b.c.d, so IPv4 and IPv6
 * compare and mask alike. AddressRange keeps its prefix in the same 128-bit terms, so Contains
 * works the same for both. AddressRanges::Parse reads a list through Read and refuses any entry
 * with bits set after its prefix.
 */
#include "http/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "http/ListEntries.h"
#include "rtl/Exception.h"

namespace http {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned kMappedBits = 96;

}  // namespace

IpAddress IpAddress::FromIpv4(const std::uint8_t* fourBytes) {
  Bytes bytes{};
  // Writing the mapped prefix ahead of the four bytes makes IsIpv4 true for the result.
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin());
  std::copy(fourBytes, fourBytes + 4, bytes.begin() + 12);
  return IpAddress(bytes);
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, so the text is copied into a zeroed buffer. Text that
  // would not fit with its terminator is refused first.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char terminated[INET6_ADDRSTRLEN] = {};
  std::copy(text.begin(), text.end(), terminated);
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, terminated, bytes) == 1) return FromIpv4(bytes);
  Bytes v6;
  if (::inet_pton(AF_INET6, terminated, v6.data()) == 1) return IpAddress(v6);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::Of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, sizeof bytes);
    return FromIpv4(bytes);
  }
  if (address.ss_family == AF_INET6) {
    Bytes bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, bytes.size());
    return IpAddress(bytes);
  }
  return std::nullopt;
}

bool IpAddress::IsIpv4() const {
  return std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes_.begin());
}

bool IpAddress::IsLoopback() const {
  constexpr Bytes kIpv4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  constexpr Bytes kIpv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kIpv4 || bytes_ == kIpv6;
}

std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  const bool shown = IsIpv4() ? ::inet_ntop(AF_INET, bytes_.data() + 12, text, sizeof text) != nullptr
                              : ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof text) != nullptr;
  return shown ? text : "";
}

std::optional<AddressRange> AddressRange::Read(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<IpAddress> address = IpAddress::Parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  AddressRange range;
  range.first_ = *address;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // The prefix counts the bits of the form written: an IPv4-mapped address written as IPv6 has 128.
    const unsigned bits = text.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
    // Only one to three digits are taken, with no leading zero, so "08" and "0032" are refused.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + unsigned(c - '0');
    }
    if (prefix > bits) return std::nullopt;
    range.prefix_ = prefix + (128 - bits);
  }
  return range;
}

std::optional<AddressRange> AddressRange::Parse(std::string_view text) {
  std::optional<AddressRange> range = Read(text);
  // Unlike Read, Parse refuses a range with host bits set after the prefix.
  if (range && range->HasBitsAfterPrefix()) return std::nullopt;
  return range;
}

bool AddressRange::HasBitsAfterPrefix() const {
  const IpAddress::Bytes& bytes = first_.bytes();
  for (unsigned bit = prefix_; bit < 128; ++bit)
    if (bytes[bit / 8] & (0x80u >> (bit % 8))) return true;
  return false;
}

AddressRange AddressRange::Network() const {
  IpAddress::Bytes bytes = first_.bytes();
  for (unsigned bit = prefix_; bit < 128; ++bit) bytes[bit / 8] &= std::uint8_t(~(0x80u >> (bit % 8)));
  AddressRange network = *this;
  network.first_ = IpAddress(bytes);
  return network;
}

std::string AddressRange::Text() const {
  // A mapped address whose prefix covers the whole mapped part is written back in IPv4 form, so
  // 104 shows as "/8".
  if (first_.IsIpv4() && prefix_ >= kMappedBits)
    return first_.Text() + "/" + std::to_string(prefix_ - kMappedBits);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, first_.bytes().data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix_);
}

bool AddressRange::Contains(const IpAddress& address) const {
  const IpAddress::Bytes& mine = first_.bytes();
  const IpAddress::Bytes& theirs = address.bytes();
  // Whole bytes are compared first, then the leading bits of the next byte. For example, prefix
  // 100 compares 12 bytes, then byte 12 under the mask 0xf0.
  const unsigned whole = prefix_ / 8;
  if (!std::equal(mine.begin(), mine.begin() + whole, theirs.begin())) return false;
  if (prefix_ % 8 == 0) return true;
  const auto mask = std::uint8_t(0xff00u >> (prefix_ % 8));
  return (mine[whole] & mask) == (theirs[whole] & mask);
}

AddressRanges AddressRanges::Parse(std::string_view list) {
  AddressRanges ranges;
  for (const std::string_view entry : ListEntries(list)) {
    const std::optional<AddressRange> range = AddressRange::Read(entry);
    if (!range)
      throw rtl::EConvertError("'" + std::string(entry) +
                               "' は IP アドレスでも CIDR 形式の範囲でもありません");
    // Whether the address or its network was meant is left open: the administrator says which.
    if (range->HasBitsAfterPrefix())
      throw rtl::EConvertError("'" + std::string(entry) + "' の範囲は " + range->Network().Text() +
                               " と書いてください (1 つのアドレスならプレフィックスを付けずに)");
    // Only ranges without host bits reach this point, so each one starts at its network address.
    ranges.ranges_.push_back(*range);
  }
  return ranges;
}

bool AddressRanges::Contains(const IpAddress& address) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const AddressRange& range) { return range.Contains(address); });
}

}  // namespace http
