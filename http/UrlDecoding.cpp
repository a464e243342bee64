/*
 * Decodes the parts of a request target. Both decoders turn valid "%XX" escapes into bytes through
 * EscapedByte. DecodePath never fails: it keeps bad escapes and repairs bad UTF-8.
 * DecodeQueryField also maps '+' to a blank, and throws on either fault.
 */
#include "http/UrlDecoding.h"

#include "http/Utf8Repair.h"
#include "rtl/AsciiText.h"
#include "rtl/Exception.h"
#include "rtl/Utf.h"

namespace http {

namespace {

// The byte of the escape at `i` ("%XX"), or -1 when there is none.
int EscapedByte(std::string_view raw, std::size_t i) {
  // Two characters must follow the '%': for "a%4", i is 1 and i + 2 equals the size, so the result
  // is -1.
  if (i + 2 >= raw.size()) return -1;
  int high = rtl::HexDigitValue(raw[i + 1]), low = rtl::HexDigitValue(raw[i + 2]);
  // For "%2F", the result is 2 * 16 + 15 = 47.
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::string DecodePath(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    int escaped = raw[i] == '%' ? EscapedByte(raw, i) : -1;
    if (escaped < 0) {
      bytes += raw[i];
    } else {
      bytes += char(escaped);
      i += 2;
    }
  }
  // Valid text is returned as it is, without a second copy.
  if (rtl::IsValidUtf8(bytes)) return bytes;
  return ReplaceInvalidUtf8(bytes);
}

std::string DecodeQueryField(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // '+' is mapped before escapes are read, so "%2B" still yields a literal '+'.
    if (raw[i] == '+') {
      bytes += ' ';
    } else if (raw[i] == '%') {
      int escaped = EscapedByte(raw, i);
      if (escaped < 0)
        throw rtl::EConvertError("クエリ フィールドに正しくないエスケープがあります: \"" +
                                 std::string(raw.substr(i, 3)) + "\"");
      bytes += char(escaped);
      i += 2;
    } else {
      bytes += raw[i];
    }
  }
  if (!rtl::IsValidUtf8(bytes)) throw rtl::EConvertError("クエリ フィールドが正しい UTF-8 ではありません");
  return bytes;
}

}  // namespace http
