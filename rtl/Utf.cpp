/*
 * Validates UTF-8 and converts between UTF-8 and UTF-16 using one strict single-code-point decoder
 * and one encoder. Validation and UTF-8-to-UTF-16 conversion share DecodeOne, so both reject the
 * same byte sequences. The reverse conversion never fails: each unpaired surrogate becomes U+FFFD.
 */
#include "rtl/Utf.h"

#include <cstdint>
#include <cstring>

#include "rtl/Exception.h"

namespace rtl {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` and advances past it; returns false on an invalid sequence (overlong forms,
// surrogates and values above U+10FFFF included).
bool DecodeOne(std::string_view bytes, std::size_t& i, char32_t& codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    codePoint = lead;
    i += 1;
    return true;
  }
  std::size_t length;
  char32_t minimum;
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three and
  // 11110xxx four; a stray continuation byte or 0xF8 and above falls to the else branch.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // Rejects a sequence cut off by the end of the input before any continuation byte is read.
  if (i + length > bytes.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return false;
    codePoint = codePoint << 6 | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it fails.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return false;
  i += length;
  return true;
}

void AppendUtf8(char32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += char(codePoint);
  } else if (codePoint < 0x800) {
    out += char(0xC0 | codePoint >> 6);
    out += char(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += char(0xE0 | codePoint >> 12);
    out += char(0x80 | (codePoint >> 6 & 0x3F));
    out += char(0x80 | (codePoint & 0x3F));
  } else {
    out += char(0xF0 | codePoint >> 18);
    out += char(0x80 | (codePoint >> 12 & 0x3F));
    out += char(0x80 | (codePoint >> 6 & 0x3F));
    out += char(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  char32_t codePoint;
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII runs are the common case (an upload is megabytes of Base64); skip them eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t eight;
      // memcpy reads eight bytes at any alignment.
      std::memcpy(&eight, bytes.data() + i, 8);
      // Stops the fast scan as soon as any of the eight bytes has its high bit set.
      if (eight & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    // Handles the ASCII bytes the eight-byte scan leaves, such as a tail shorter than eight bytes
    // or the bytes before a multibyte sequence in a block.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    // DecodeOne advances i past the whole sequence on success.
    if (!DecodeOne(bytes, i, codePoint)) return false;
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string units;
  // Each code point takes no more UTF-16 units than it takes UTF-8 bytes, so this reserve is
  // always enough.
  units.reserve(utf8.size());
  char32_t codePoint;
  for (std::size_t i = 0; i < utf8.size();) {
    if (!DecodeOne(utf8, i, codePoint)) throw EConvertError("UTF-8 として不正なバイト列です");
    if (codePoint < 0x10000) {
      units += char16_t(codePoint);
    } else {
      codePoint -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600; its top ten bits (0x3D) give D83D and its low ten bits
      // (0x200) give DE00.
      units += char16_t(0xD800 + (codePoint >> 10));
      units += char16_t(0xDC00 + (codePoint & 0x3FF));
    }
  }
  return units;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // A single unit encodes to at most 3 bytes, and a surrogate pair encodes to 4 bytes for its 2
  // units, so this reserve always suffices.
  out.reserve(utf16.size() * 3);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t unit = utf16[i];
    // Only a high surrogate directly followed by a low one forms a pair.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00), out);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A lone high or low surrogate cannot be encoded in UTF-8, so it becomes U+FFFD instead.
      AppendUtf8(kReplacement, out);
    } else {
      AppendUtf8(unit, out);
    }
  }
  return out;
}

}  // namespace rtl
