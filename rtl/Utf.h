#pragma once

#include <string>
#include <string_view>

namespace rtl {

bool IsValidUtf8(std::string_view bytes);

// Throws EConvertError for invalid UTF-8.
std::u16string Utf8ToUtf16(std::string_view utf8);

// A lone surrogate, which UTF-8 cannot carry, becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace rtl
