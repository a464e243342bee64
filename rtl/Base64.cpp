#include "rtl/Base64.h"

#include <array>

namespace rtl {

namespace {

constexpr std::uint8_t kSkip = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kSkip;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = std::uint8_t(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

// Decodes `size` characters at `text` into `out`, which may be `text` itself: each group of three bytes is
// written after its four characters have been read, so writing never overtakes reading.
std::size_t Decode(const char* text, std::size_t size, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = in + size;
  std::uint8_t* dst = out;

  std::uint32_t group = 0;
  int count = 0;
  while (in < end) {
    // Fast path: four alphabet characters in a row, the common case between line breaks.
    if (count == 0 && end - in >= 4) {
      const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
      if ((a | b | c | d) < 64) {
        const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
        dst[0] = std::uint8_t(bits >> 16);
        dst[1] = std::uint8_t(bits >> 8);
        dst[2] = std::uint8_t(bits);
        dst += 3;
        in += 4;
        continue;
      }
    }
    const std::uint8_t value = kDecode[*in++];
    if (value == kSkip) continue;
    group = group << 6 | value;
    if (++count == 4) {
      dst[0] = std::uint8_t(group >> 16);
      dst[1] = std::uint8_t(group >> 8);
      dst[2] = std::uint8_t(group);
      dst += 3;
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    *dst++ = std::uint8_t(group >> 4);
  } else if (count == 3) {
    *dst++ = std::uint8_t(group >> 10);
    *dst++ = std::uint8_t(group >> 2);
  }
  return std::size_t(dst - out);
}

}  // namespace

void DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  out.resize(Decode(text.data(), text.size(), out.data()));
}

std::span<std::uint8_t> DecodeBase64InPlace(std::span<char> text) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
  return {bytes, Decode(text.data(), text.size(), bytes)};
}

std::vector<std::uint8_t> DecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  DecodeBase64(text, out);
  return out;
}

}  // namespace rtl
