/*
 * Copies valid UTF-8 through and replaces each byte that starts no valid sequence with U+FFFD.
 */
#include "http/Utf8Repair.h"

#include "rtl/Utf.h"

namespace http {

std::string ReplaceInvalidUtf8(std::string_view bytes) {
  // Valid input, the usual case, skips the byte-by-byte scan.
  if (rtl::IsValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = 1;
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
      length = 0;
      // The shortest valid sequence of 2 to 4 bytes is kept: C3 A9 keeps length 2, while a lone FF
      // finds none.
      for (std::size_t candidate = 2; candidate <= 4 && i + candidate <= bytes.size(); ++candidate) {
        if (rtl::IsValidUtf8(bytes.substr(i, candidate))) {
          length = candidate;
          break;
        }
      }
    }
    if (length == 0) {
      // U+FFFD stands in for one byte, and the scan goes on at the next byte.
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

}  // namespace http
