/*
 * Unit tests for the parsers behind the service's perimeter: IpAddress parsing and text form,
 * AddressRange and AddressRanges membership, HostNames matching of Host values, and ProxyHeader
 * reading of binary PROXY headers. Most tests run a table of cases through a static Parse and
 * check each result, so a new edge case is one more row. IpAddress and AddressRange signal a bad
 * input by a result that tests false. AddressRanges and HostNames throw rtl::EConvertError
 * instead. ProxyHeader::Parse never throws here but reports an Outcome.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/HostNames.h"
#include "http/IpAddress.h"
#include "http/ProxyHeader.h"
#include "rtl/Exception.h"
#include "tests/support/ProxyHeaders.h"

namespace {

using http::AddressRange;
using http::AddressRanges;
using http::IpAddress;
using testing_support::ProxyV2;

// Appends one char per integer, so values above 127 such as 192 still land in the string as a
// single byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += char(value);
  return bytes;
}

// The mapped IPv6 form compares equal to the dotted form and prints dotted, so one IPv4 client is
// one address whichever form it arrives in. IPv6 text comes back in lower case with its zero run
// collapsed: "2001:DB8:0:0::7" becomes "2001:db8::7".
TEST(IpAddress, IPv4IsTheSameClientInEveryFormAndIsShownDotted) {
  const auto dotted = IpAddress::Parse("10.1.4.23");
  const auto mapped = IpAddress::Parse("::ffff:10.1.4.23");
  ASSERT_TRUE(dotted && mapped);
  EXPECT_EQ(*dotted, *mapped);
  EXPECT_TRUE(dotted->IsIpv4());
  EXPECT_EQ(mapped->Text(), "10.1.4.23");
  const std::uint8_t four[] = {10, 1, 4, 23};
  EXPECT_EQ(IpAddress::FromIpv4(four), *dotted);
  EXPECT_EQ(IpAddress::Parse("2001:DB8:0:0::7")->Text(), "2001:db8::7");
  EXPECT_FALSE(IpAddress::Parse("2001:db8::7")->IsIpv4());
  // Rejected inputs are a missing octet, an octet over 255, a leading zero, trailing space,
  // brackets, a zone index and a name. Each gives an empty result rather than an exception.
  for (const char* notOne :
       {"", "10.1.4", "10.1.4.256", "010.1.4.23", "10.1.4.23 ", "[::1]", "fe80::1%lo", "host"})
    EXPECT_FALSE(IpAddress::Parse(notOne)) << notOne;
}

// Each range against the addresses at its edges, inside and just outside.
TEST(AddressRange, ContainsExactlyItsAddresses) {
  struct Case {
    const char* range;
    std::vector<const char*> inside, outside;
  } cases[] = {
      {"10.1.4.23", {"10.1.4.23", "::ffff:10.1.4.23"}, {"10.1.4.22", "10.1.4.24", "::a01:417"}},
      {"10.1.4.0/24", {"10.1.4.0", "10.1.4.255"}, {"10.1.3.255", "10.1.5.0"}},
      {"10.1.4.64/26", {"10.1.4.64", "10.1.4.127"}, {"10.1.4.63", "10.1.4.128"}},
      {"10.1.4.22/31", {"10.1.4.22", "10.1.4.23"}, {"10.1.4.21", "10.1.4.24"}},
      {"10.1.4.23/32", {"10.1.4.23"}, {"10.1.4.22", "10.1.4.24"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "127.0.0.1"}, {"::1", "2001:db8::1"}},
      {"2001:db8:1:2::/64",
       {"2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
       {"2001:db8:1:1:ffff:ffff:ffff:ffff", "2001:db8:1:3::"}},
      {"2001:db8::/33", {"2001:db8::1", "2001:db8:7fff:ffff::1"}, {"2001:db8:8000::", "2001:db9::"}},
      {"::1", {"::1"}, {"::2", "127.0.0.1"}},
      {"::/0", {"::1", "2001:db8::1", "10.1.4.23"}, {}},
      {"::ffff:10.1.4.0/120", {"10.1.4.0", "10.1.4.255"}, {"10.1.5.0"}},
  };
  for (const Case& c : cases) {
    const auto range = AddressRange::Parse(c.range);
    ASSERT_TRUE(range) << c.range;
    for (const char* address : c.inside)
      EXPECT_TRUE(range->Contains(*IpAddress::Parse(address))) << c.range << " " << address;
    for (const char* address : c.outside)
      EXPECT_FALSE(range->Contains(*IpAddress::Parse(address))) << c.range << " " << address;
  }
}

TEST(AddressRanges, AListTellsTheFirstEntryThatIsNoAddressOrRange) {
  // Entries are separated by commas, spaces or tabs in any mix. Empty entries, as after the
  // trailing comma, are skipped rather than reported.
  const AddressRanges ranges = AddressRanges::Parse(" 10.1.4.0/24,2001:db8:1:2::/64  192.0.2.7\t, ");
  for (const char* inside : {"10.1.4.200", "2001:db8:1:2::99", "192.0.2.7"})
    EXPECT_TRUE(ranges.Contains(*IpAddress::Parse(inside))) << inside;
  for (const char* outside : {"10.1.5.1", "2001:db8:1:3::1", "192.0.2.8"})
    EXPECT_FALSE(ranges.Contains(*IpAddress::Parse(outside))) << outside;
  EXPECT_TRUE(AddressRanges::Parse("").Empty());
  EXPECT_TRUE(AddressRanges::Parse(" , ").Empty());

  // Each bad list must throw with a message naming its first bad entry. A prefix that is empty,
  // over 32 or 128 bits, signed, lettered or written with a leading zero makes the entry neither
  // address nor range.
  struct Case {
    const char* list;
    const char* message;
  } cases[] = {
      {"10.1.4.0/24, 10.1.4.300", "'10.1.4.300' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"10.1.4.0/33", "'10.1.4.0/33' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"2001:db8::/129", "'2001:db8::/129' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"10.1.4.0/", "'10.1.4.0/' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"10.1.4.0/024", "'10.1.4.0/024' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"10.1.4.0/2a", "'10.1.4.0/2a' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"10.1.4.0/-1", "'10.1.4.0/-1' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"10.1.4.0;10.1.5.0", "'10.1.4.0;10.1.5.0' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"ward-pc-1", "'ward-pc-1' は IP アドレスでも CIDR 形式の範囲でもありません"},
      {"fe80::1%eth0", "'fe80::1%eth0' は IP アドレスでも CIDR 形式の範囲でもありません"},
      // Bits after the prefix: the address, or its network?
      {"10.1.4.23/24",
       "'10.1.4.23/24' の範囲は 10.1.4.0/24 と書いてください (1 つのアドレスならプレフィックスを付けずに)"},
      {"2001:db8:1:2::7/64",
       "'2001:db8:1:2::7/64' の範囲は 2001:db8:1:2::/64 と書いてください (1 "
       "つのアドレスならプレフィックスを付けずに)"},
  };
  // Only EConvertError is caught, so a list that parses, or that fails with another exception
  // type, fails the test.
  for (const Case& c : cases) {
    try {
      AddressRanges::Parse(c.list);
      ADD_FAILURE() << c.list << " was read";
    } catch (const rtl::EConvertError& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

// Names match regardless of case, with or without a port and with one trailing dot. IPv6 addresses
// match only in brackets, and "localhost" matches though it is not listed.
TEST(HostNames, NamesAndAddressesWithOrWithoutPortAndInAnyCase) {
  const http::HostNames names = http::HostNames::Parse("Bedsore.Ward.example, 10.9.9.9 [2001:db8::5]");
  const int noSocket = -1;  // so that only the listed addresses count
  for (const char* host : {"bedsore.ward.example", "BEDSORE.ward.example:8080", "bedsore.ward.example.",
                           "10.9.9.9", "10.9.9.9:8080", "[2001:db8::5]", "localhost:8080", "LOCALHOST",
                           "[2001:db8::5]:8080", "[::ffff:10.9.9.9]"})
    EXPECT_TRUE(names.Includes(host, noSocket)) << host;
  // Neither a longer name ending in a listed one nor a parent domain matches. An unbracketed or
  // half-bracketed IPv6 address, two ports, an empty host and a bare port are all rejected.
  for (const char* host :
       {"evil.example", "bedsore.ward.example.evil.example", "ward.example", "10.9.9.8", "2001:db8::5",
        "[2001:db8::5", "[2001:db8::5]x", "bedsore.ward.example:80:80", "", ":8080"})
    EXPECT_FALSE(names.Includes(host, noSocket)) << host;
  EXPECT_TRUE(http::HostNames::Parse("").Empty());
  // A space or slash, an empty label, a leading dot, a non-ASCII label or an unclosed bracket make
  // the whole list throw.
  for (const char* bad : {"bedsore ward/x", "ward..example", ".example", "名前.example", "[2001:db8::5"}) {
    EXPECT_THROW(http::HostNames::Parse(bad), rtl::EConvertError) << bad;
  }
}

// Only the binary version 2 header yields a client. Its address is checked only for kClient, since
// kLocal and kInvalid carry none.
TEST(ProxyHeader, ReadsTheClientOfAVersion2Header) {
  const std::string tcp4 = Bytes({192, 0, 2, 7, 10, 1, 2, 5, 0x30, 0x39, 0x1f, 0x90});
  const std::string tcp6 = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}) +
                           std::string(16, '\1') + Bytes({0x30, 0x39, 0x1f, 0x90});
  const std::string mapped =
      Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}) + std::string(20, '\1');
  const std::string tlv = Bytes({0x04, 0, 3}) + "abc";  // a TLV of another kind, skipped
  using Outcome = http::ProxyHeader::Outcome;
  struct Case {
    const char* name;
    std::string header;
    Outcome outcome;
    const char* client;
  } cases[] = {
      {"TCP4", ProxyV2(0x21, 0x11, tcp4), Outcome::kClient, "192.0.2.7"},
      {"TCP6", ProxyV2(0x21, 0x21, tcp6), Outcome::kClient, "2001:db8:1:2::7"},
      {"TCP6 with a mapped IPv4 address", ProxyV2(0x21, 0x21, mapped), Outcome::kClient, "192.0.2.7"},
      {"TCP4 with TLVs after the addresses", ProxyV2(0x21, 0x11, tcp4 + tlv), Outcome::kClient, "192.0.2.7"},
      {"LOCAL (a health check)", ProxyV2(0x20, 0x00, ""), Outcome::kLocal, ""},
      {"LOCAL with addresses", ProxyV2(0x20, 0x11, tcp4), Outcome::kLocal, ""},
      {"PROXY for an unknown family", ProxyV2(0x21, 0x00, ""), Outcome::kLocal, ""},
      {"PROXY for a local socket", ProxyV2(0x21, 0x31, std::string(216, '\0')), Outcome::kLocal, ""},
      {"UDP4", ProxyV2(0x21, 0x12, tcp4), Outcome::kInvalid, ""},
      {"TCP4 with addresses cut short", ProxyV2(0x21, 0x11, tcp4.substr(0, 8)), Outcome::kInvalid, ""},
      {"TCP6 with the length of TCP4", ProxyV2(0x21, 0x21, tcp4), Outcome::kInvalid, ""},
      {"version 1 in a version 2 frame", ProxyV2(0x11, 0x11, tcp4), Outcome::kInvalid, ""},
      {"an unknown command", ProxyV2(0x22, 0x11, tcp4), Outcome::kInvalid, ""},
      {"over the bound", ProxyV2(0x21, 0x11, tcp4 + std::string(http::ProxyHeader::kMaxRest, '\0')),
       Outcome::kInvalid, ""},
      {"declaring more than there is", ProxyV2(0x21, 0x11, tcp4).substr(0, 20), Outcome::kInvalid, ""},
      {"the text version 1", "PROXY TCP4 192.0.2.7 10.1.2.5 12345 8080\r\n", Outcome::kInvalid, ""},
      {"a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::kInvalid, ""},
  };
  // In the "over the bound" row, kMaxRest bytes of padding after the addresses push the declared
  // length past the limit, so the header is invalid whatever the padding holds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parse takes a span of unsigned bytes, so the test's string is reinterpreted in place to
    // supply one.
    const auto result = http::ProxyHeader::Parse(
        std::span(reinterpret_cast<const std::uint8_t*>(c.header.data()), c.header.size()));
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.outcome == Outcome::kClient) {
      EXPECT_EQ(result.client.Text(), c.client);
    }
  }
  // BeginsOne only tells whether the bytes start like a PROXY header of either version. The text
  // version 1 line counts here even though Parse rejects it, while a plain request or blank lines
  // do not.
  EXPECT_TRUE(http::ProxyHeader::BeginsOne(ProxyV2(0x21, 0x11, tcp4)));
  EXPECT_TRUE(http::ProxyHeader::BeginsOne("PROXY TCP4 192.0.2.7 10.1.2.5 12345 8080\r\n"));
  EXPECT_FALSE(http::ProxyHeader::BeginsOne("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(http::ProxyHeader::BeginsOne("\r\n\r\n"));
}

}  // namespace
