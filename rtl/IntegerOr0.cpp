/*
 * Turns client integer text into a 32-bit value. TryParseInteger does all the parsing and returns
 * nothing on failure; IntegerOr0 turns that failure into 0, and ParseInteger turns it into a
 * thrown EConvertError.
 */
#include "rtl/IntegerOr0.h"

#include <string>

#include "rtl/AsciiText.h"
#include "rtl/Exception.h"

namespace rtl {

std::optional<std::int32_t> TryParseInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Empty text, or a sign or prefix with nothing after it, gives nothing.
  if (i == text.size()) return std::nullopt;

  if (hex) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
      int digit = HexDigitValue(text[i]);
      // A ninth digit refuses the text rather than dropping high bits, so the shift never loses
      // any.
      if (digit < 0 || digits == 8) return std::nullopt;
      value = value << 4 | std::uint32_t(digit);
    }
    // Eight hexadecimal digits cover the whole 32 bits: values from 2^31 on wrap to negative.
    std::uint32_t result = negative ? 0u - value : value;
    return static_cast<std::int32_t>(result);
  }

  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Stopping just above 2^31 keeps the sum small and still admits "-2147483648"; an unsigned
    // "2147483648" then fails the range check below.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int32_t IntegerOr0(std::string_view text) {
  return TryParseInteger(text).value_or(0);
}

std::int32_t ParseInteger(std::string_view text) {
  if (auto value = TryParseInteger(text)) return *value;
  throw EConvertError("'" + std::string(text) + "' は整数ではありません");
}

}  // namespace rtl
