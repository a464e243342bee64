#pragma once

#include <string>
#include <string_view>

namespace http {

// The path of a request target: "%XX" escapes as bytes of UTF-8, "+" kept. The path is never refused: an
// escape that is not one stays as written, and bytes that are not UTF-8 become U+FFFD.
std::string DecodePath(std::string_view raw);

// One query field as a whole: "%XX" escapes as bytes, "+" as a blank, the result read as UTF-8.
// Throws rtl::EConvertError for an invalid escape or bytes that are not UTF-8.
std::string DecodeQueryField(std::string_view raw);

}  // namespace http
