#include <gtest/gtest.h>

#include <string>

#include "rtl/Base64.h"

namespace {

// The bytes of the text, which decoding over the text itself must give as well.
std::string Decoded(std::string_view text) {
  const auto bytes = rtl::DecodeBase64(text);
  std::string overwritten(text);
  const auto inPlace = rtl::DecodeBase64InPlace(overwritten);
  EXPECT_EQ(std::string(inPlace.begin(), inPlace.end()), std::string(bytes.begin(), bytes.end())) << text;
  EXPECT_EQ(static_cast<void*>(inPlace.data()), static_cast<void*>(overwritten.data()));
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, DecodesLeniently) {
  struct Case {
    std::string_view text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},  // a last group of three gives two bytes, "=" or not
      {"TQ==", "M"},
      {"TQ", "M"},  // a last group of two gives one byte
      {"T", ""},    // a single leftover gives nothing
      {"TWFuT", "Man"},
      {"TW=Fu", "Man"},  // "=" does not end the decoding, it is skipped like any other character
      {"T W\r\nF\tu", "Man"},
      {"*TW-Fu!", "Man"},
      {"TQ==TWFu", "M\x04\xd6\x16"},  // groups run on across "=": TQTW Fu
      {"äöü", ""},                    // nothing of the alphabet
      {"////", "\xff\xff\xff"},
      {"++++", "\xfb\xef\xbe"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.text), c.bytes) << c.text;
}

TEST(Base64, LineBreaksEvery76CharactersDecodeLikeTheUnbrokenText) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(char(i * 7 + i / 3));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string unbroken;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const unsigned bits = unsigned(std::uint8_t(bytes[i])) << 16 | unsigned(std::uint8_t(bytes[i + 1])) << 8 |
                          std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) unbroken += kAlphabet[bits >> shift & 63];
  }
  // 1000 bytes: 333 whole groups and one byte left.
  const unsigned last = unsigned(std::uint8_t(bytes[999])) << 16;
  unbroken += kAlphabet[last >> 18];
  unbroken += kAlphabet[last >> 12 & 63];
  unbroken += "==";

  std::string broken;
  for (std::size_t i = 0; i < unbroken.size(); i += 76) broken += unbroken.substr(i, 76) + "\r\n";

  EXPECT_EQ(Decoded(unbroken), bytes);
  EXPECT_EQ(Decoded(broken), bytes);
}

}  // namespace
