#pragma once

#include <string>
#include <string_view>

namespace http {

// Valid UTF-8 as it is, and U+FFFD for every byte that does not begin a valid sequence: for texts the
// service must write whatever they hold (a path, a failure's message).
std::string ReplaceInvalidUtf8(std::string_view bytes);

}  // namespace http
