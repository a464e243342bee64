#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rtl {

// The lenient Base64 of uploads: the standard alphabet; every other character (line breaks, blanks, "=")
// is skipped wherever it stands. Four characters give three bytes; a last group of two or three gives one
// or two bytes; a single leftover gives nothing. Never fails.
std::vector<std::uint8_t> DecodeBase64(std::string_view text);

// The same into `out` (resized to the bytes produced), so a caller can reuse its buffer.
void DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

// The same over the text itself: the bytes are written from its start (they are always fewer than the
// characters), and their count returned. For megabytes of text that need no second buffer.
std::span<std::uint8_t> DecodeBase64InPlace(std::span<char> text);

}  // namespace rtl
