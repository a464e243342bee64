#include "rtl/IniFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rtl/AsciiText.h"
#include "rtl/Exception.h"

namespace rtl {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// Cuts UTF-8 text to at most `limit` UTF-16 code units without splitting a character. Bytes that are not
// valid UTF-8 count as one unit each, so any input is cut somewhere sensible.
std::string_view CutToUtf16Units(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::size_t width = 1;
    if (lead >= 0xF0) {
      length = 4;
      width = 2;  // a surrogate pair
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // A truncated or malformed sequence: take its bytes one at a time.
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        length = 1;
        width = 1;
        break;
      }
    }
    if (units + width > limit) break;
    units += width;
    i += length;
  }
  return text.substr(0, i);
}

}  // namespace

TIniFile::TIniFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  std::ostringstream content;
  content << file.rdbuf();
  std::string_view text = content.view();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Section* current = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      FSections.push_back(Section{std::string(Trimmed(line.substr(1, close - 1))), {}});
      current = &FSections.back();
      continue;
    }
    const auto equals = line.find('=');
    if (!current || equals == std::string_view::npos) continue;
    current->entries.push_back(Entry{std::string(Trimmed(line.substr(0, equals))),
                                     std::string(Unquoted(Trimmed(line.substr(equals + 1))))});
  }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& defaultValue) const {
  for (const Section& candidate : FSections) {
    if (!rtl::EqualsIgnoringAsciiCase(candidate.name, section)) continue;
    // Only the first section of a name counts; a repeated section header does not extend it.
    for (const Entry& entry : candidate.entries) {
      if (!rtl::EqualsIgnoringAsciiCase(entry.key, key)) continue;
      if (entry.value.empty()) return defaultValue;
      return std::string(CutToUtf16Units(entry.value, kMaxValueLength));
    }
    return defaultValue;
  }
  return defaultValue;
}

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0)
    throw EInOutError(std::string("実行ファイルのパスを取得できません: ") + std::strerror(errno));
  if (static_cast<std::size_t>(length) >= path.size()) throw EInOutError("実行ファイルのパスが長すぎます");
  path.resize(static_cast<std::size_t>(length));
  path.erase(path.rfind('/') + 1);
  return path;
}

}  // namespace rtl
