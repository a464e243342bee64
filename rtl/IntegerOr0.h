#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rtl {

// The integer syntax of every number a client sends as text: blanks before, an optional sign, then decimal
// digits or up to eight hexadecimal digits after "$", "0x", "0X", "x" or "X" (wrapping to negative at 2^31);
// nothing after. Returns nothing for any other text or a decimal value outside the 32-bit range.
std::optional<std::int32_t> TryParseInteger(std::string_view text);

// The integer-or-0 rule: the value of the text, or 0 when it does not parse.
std::int32_t IntegerOr0(std::string_view text);

// The same syntax, but a text that does not parse throws EConvertError "'text' は整数ではありません".
std::int32_t ParseInteger(std::string_view text);

}  // namespace rtl
