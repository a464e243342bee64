#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rtl {

// The lenient Base64 of uploads: the standard alphabet; every other character (line breaks, blanks, "=")
// is skipped wherever it stands. Four characters give three bytes; a last group of two or three gives one
// or two bytes; a single leftover gives nothing. Never fails.
std::vector<std::uint8_t> DecodeBase64(std::string_view text);

// The same into `out` (resized to the bytes produced), so a caller can reuse its buffer.
void DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace rtl
