// Lenient Base64: the byte count follows from the alphabet characters alone, and every whole group of four
// encodes back to the same four characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Base64.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string kept;
  for (char c : text)
    if (kAlphabet.find(c) != std::string_view::npos) kept += c;

  const std::vector<std::uint8_t> bytes = rtl::DecodeBase64(text);
  const std::size_t groups = kept.size() / 4, rest = kept.size() % 4;
  if (bytes.size() != groups * 3 + (rest >= 2 ? rest - 1 : 0)) std::abort();
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t bits = std::uint32_t(bytes[3 * g]) << 16 | std::uint32_t(bytes[3 * g + 1]) << 8 |
                               std::uint32_t(bytes[3 * g + 2]);
    for (int k = 0; k < 4; ++k)
      if (kAlphabet[(bits >> (18 - 6 * k)) & 63] != kept[4 * g + std::size_t(k)]) std::abort();
  }

  // The form that reuses a buffer gives the same bytes, whatever the buffer held before.
  std::vector<std::uint8_t> reused(size % 7, 0xAB);
  rtl::DecodeBase64(text, reused);
  if (reused != bytes) std::abort();

  // Decoded over the text itself, the same bytes again.
  std::string overwritten(text);
  const auto inPlace = rtl::DecodeBase64InPlace(overwritten);
  if (!std::equal(inPlace.begin(), inPlace.end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
