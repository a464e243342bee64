// The integer-or-0 rule against a plain reading of its grammar, and the throwing form against both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "rtl/Exception.h"
#include "rtl/IntegerOr0.h"

namespace {

// Reference reading of the grammar. Only spaces are skipped in front, then one optional sign.
// "0x"/"0X" or "$"/"x"/"X" selects base 16, and anything after the digits fails, trailing spaces
// included. For example, "-$1" gives bits 1, and 0u - 1 gives -1.
std::optional<std::int32_t> Expected(std::string_view text) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  std::string_view rest = text.substr(i);
  int base = 10;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.starts_with("$") || rest.starts_with("x") || rest.starts_with("X")) {
    base = 16;
    rest.remove_prefix(1);
  }
  // At most 8 hex or 12 decimal digits keeps the int64 accumulation below 10^12, so it cannot
  // overflow. Longer hex such as "0x000000001" is refused outright. Longer decimal gets a second
  // chance only through leading zeros.
  if (rest.empty() || (base == 16 && rest.size() > 8) || (base == 10 && rest.size() > 12)) {
    // A decimal number of more than twelve digits may still be in range only with leading zeros.
    if (base == 10 && !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) {
      std::size_t first = rest.find_first_not_of('0');
      // Only zeros, for example thirteen of them, reads as 0.
      if (first == std::string_view::npos) return 0;
      rest.remove_prefix(first);
      if (rest.size() > 12) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  for (char c : rest) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * base + digit;
  }
  // Hex wraps modulo 2^32, sign included, so "x80000000" gives INT32_MIN.
  if (base == 16) {
    std::uint32_t bits = std::uint32_t(value);
    return std::int32_t(negative ? 0u - bits : bits);
  }
  if (negative) value = -value;
  // The range is checked after the sign, so "-2147483648" passes and "2147483648" fails.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return std::int32_t(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> parsed = rtl::TryParseInteger(text);
  if (parsed != Expected(text)) std::abort();
  // IntegerOr0 must give 0 exactly where parsing fails.
  if (rtl::IntegerOr0(text) != parsed.value_or(0)) std::abort();
  try {
    // A value returned while TryParseInteger found none aborts here. A throw is allowed only when
    // it found none.
    if (rtl::ParseInteger(text) != parsed) std::abort();
  } catch (const rtl::EConvertError&) {
    if (parsed) std::abort();
  }
  return 0;
}
