#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/SecretText.h"

namespace rtl {

// A read-only INI file, read once when made. Section and key names match without regard to ASCII letter
// case; names and values are trimmed of blanks; a value enclosed in matching double or single quotes loses
// them; lines beginning with ";" are comments; a UTF-8 byte-order mark and CR LF line ends are taken as
// they come. Made from a path, a missing or unreadable file reads as an empty one; Load says why instead. The
// text is held in memory left out of core dumps (it holds the password) and wiped when the reader goes.
class TIniFile {
 public:
  explicit TIniFile(const std::string& path);

  // The file at `path`, which must be there, readable and UTF-8 text. Throws EInOutError naming the file and
  // the cause: missing, not readable (the permission, a folder), too large, or not UTF-8 (UTF-16, Shift_JIS,
  // any other bytes). A settings file that silently reads as empty would start the service with a blank
  // picture root and the client library's defaults, far from what its administrator wrote.
  static TIniFile Load(const std::string& path);
  // Larger than any settings file; a path to something else (a device, a log) is refused at this size.
  static constexpr std::size_t kMaxFileBytes = 1 << 20;

  // What the file holds, in its order, with line numbers (from 1): each section and the keys written in it,
  // and the lines that are none of a section, a key, a comment or blank. For telling the administrator of
  // names the program does not know.
  struct KeyLine {
    std::string key;
    std::size_t line;
  };
  struct SectionLines {
    std::string name;
    std::size_t line;
    std::vector<KeyLine> keys;
  };
  const std::vector<SectionLines>& Layout() const { return FLayout; }
  const std::vector<std::size_t>& UnreadableLines() const { return FUnreadableLines; }

  // The value of `key` in the first section named `section`, cut to kMaxValueLength UTF-16 code units;
  // `defaultValue` when the file, the section or the key is missing or the value is empty.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& defaultValue) const;

  // The same for a secret (the password): empty when missing, never a std::string.
  SecretText ReadSecret(std::string_view section, std::string_view key) const;

  static constexpr std::size_t kMaxValueLength = 2047;

 private:
  explicit TIniFile(SecretPages text);
  std::string_view Text() const;
  void Parse(std::string_view text);
  // The value of `key` in the first section named `section`, cut as ReadString cuts it; empty when missing.
  std::string_view Value(std::string_view section, std::string_view key) const;

  struct Entry {
    std::string_view key;
    std::string_view value;
  };
  struct Section {
    std::string_view name;
    std::vector<Entry> entries;
  };
  SecretPages FText;  // the file as read; the sections' names and values are views of it
  std::vector<Section> FSections;
  std::vector<SectionLines> FLayout;
  std::vector<std::size_t> FUnreadableLines;
};

// The folder of the running executable's real path, ending with "/".
std::string ExecutableFolder();

}  // namespace rtl
