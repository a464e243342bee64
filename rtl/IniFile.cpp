#include "rtl/IniFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "rtl/AsciiText.h"
#include "rtl/Exception.h"
#include "rtl/Folders.h"
#include "rtl/GroupAccess.h"
#include "rtl/UniqueFd.h"
#include "rtl/Utf.h"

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

// The number of the line (from 1) on which byte `offset` of `text` stands.
std::size_t LineOf(std::string_view text, std::size_t offset) {
  return std::size_t(std::count(text.begin(), text.begin() + std::ptrdiff_t(offset), '\n')) + 1;
}

// The offset of the first byte that is not part of valid UTF-8 text.
std::size_t FirstInvalidUtf8(std::string_view text) {
  std::size_t lineStart = 0;
  // Line by line, so that the line at fault is found without decoding by hand.
  while (lineStart < text.size()) {
    const std::size_t end = std::min(text.find('\n', lineStart), text.size());
    if (!IsValidUtf8(text.substr(lineStart, end - lineStart))) return lineStart;
    lineStart = end + 1;
  }
  return text.size();
}

// Why `text`, the whole file, is not UTF-8 settings text; empty when it is.
std::string WhyNotUtf8(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
    return "UTF-16 で保存されています。UTF-8 で保存し直してください";
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::to_string(LineOf(text, nul)) +
           " 行目に NUL バイトがあります (UTF-16 で保存されていませんか)。UTF-8 で保存し直してください";
  if (IsValidUtf8(text)) return {};
  return std::to_string(LineOf(text, FirstInvalidUtf8(text))) +
         " 行目が UTF-8 ではありません (Shift_JIS などで保存されていませんか)。UTF-8 で保存し直してください";
}

std::string UserName() {
  const passwd* user = ::getpwuid(::geteuid());
  return user ? user->pw_name : "uid " + std::to_string(::geteuid());
}

}  // namespace

namespace {

// The rest of `file`, in memory left out of core dumps: it holds the database password. Stops once it holds
// more than `limit` bytes. When a read fails, sets `error` to its errno and returns what came before.
SecretPages ReadAll(int file, std::size_t limit, int& error) {
  error = 0;
  struct stat status {};
  const std::size_t size = ::fstat(file, &status) == 0 ? std::size_t(std::max<off_t>(status.st_size, 0)) : 0;
  // Room for the file as it is now; a file that grows meanwhile (or reports no size) takes larger pages, the
  // smaller ones wiped as they go.
  SecretPages text(std::min(size, limit) + 1);
  std::size_t length = 0;
  while (length <= limit) {
    if (length == text.Size()) {
      SecretPages larger(std::min(text.Size() * 2, limit + 1));
      std::memcpy(larger.Data(), text.Data(), length);
      text = std::move(larger);
    }
    const ssize_t n = ::read(file, text.Data() + length, text.Size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    length += std::size_t(n);
  }
  text.Shrink(length);
  return text;
}

// The whole file; empty when it cannot be read.
SecretPages ReadWhole(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.Get(), &status) != 0 || S_ISDIR(status.st_mode)) return {};
  int error = 0;
  SecretPages text = ReadAll(file.Get(), std::numeric_limits<std::size_t>::max() / 4, error);
  if (error != 0) return {};
  return text;
}

}  // namespace

TIniFile::TIniFile(const std::string& path) : FText(ReadWhole(path)) {
  Parse(Text());
}

TIniFile::TIniFile(SecretPages text) : FText(std::move(text)) {
  Parse(Text());
}

std::string_view TIniFile::Text() const {
  return {FText.Data() ? FText.Data() : "", FText.Size()};
}

TIniFile TIniFile::Load(const std::string& path) {
  const std::string file = "設定ファイル \"" + path + "\" ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT) throw EInOutError(file + "がありません");
  auto unreadable = [&](int error) {
    std::string why = file + "を読めません: " + SystemErrorText(error);
    if (error == EACCES) {
      why += " (ユーザー " + UserName() + " には読む権限がありません)";
      if (const std::string hint = GroupMembershipHint(path, R_OK); !hint.empty()) why += "。" + hint;
    }
    return EInOutError(why);
  };
  if (!fd) throw unreadable(errno);
  int error = 0;
  SecretPages content = ReadAll(fd.Get(), kMaxFileBytes, error);
  if (error != 0) throw unreadable(error);
  if (content.Size() > kMaxFileBytes)
    throw EInOutError(file + "は大きすぎます (" + std::to_string(kMaxFileBytes / 1024) +
                      " KiB まで)。設定ファイルではないようです");
  if (const std::string why = WhyNotUtf8({content.Data() ? content.Data() : "", content.Size()});
      !why.empty())
    throw EInOutError(file + "を読めません: " + why);
  return TIniFile(std::move(content));
}

void TIniFile::Parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // Names and values are views of the text: nothing of it is copied where a dump would show it.
  Section* current = nullptr;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {
        FUnreadableLines.push_back(number);
        continue;
      }
      FSections.push_back(Section{Trimmed(line.substr(1, close - 1)), {}});
      current = &FSections.back();
      FLayout.push_back(SectionLines{std::string(current->name), number, {}});
      continue;
    }
    const auto equals = line.find('=');
    if (!current || equals == std::string_view::npos) {
      FUnreadableLines.push_back(number);
      continue;
    }
    current->entries.push_back(
        Entry{Trimmed(line.substr(0, equals)), Unquoted(Trimmed(line.substr(equals + 1)))});
    FLayout.back().keys.push_back(KeyLine{std::string(current->entries.back().key), number});
  }
}

std::string_view TIniFile::Value(std::string_view section, std::string_view key) const {
  for (const Section& candidate : FSections) {
    if (!rtl::EqualsIgnoringAsciiCase(candidate.name, section)) continue;
    // Only the first section of a name counts; a repeated section header does not extend it.
    for (const Entry& entry : candidate.entries) {
      if (rtl::EqualsIgnoringAsciiCase(entry.key, key)) return CutToUtf16Units(entry.value, kMaxValueLength);
    }
    return {};
  }
  return {};
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& defaultValue) const {
  const std::string_view value = Value(section, key);
  return value.empty() ? defaultValue : std::string(value);
}

SecretText TIniFile::ReadSecret(std::string_view section, std::string_view key) const {
  return SecretText(Value(section, key));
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
