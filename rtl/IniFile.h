#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/SecretText.h"

namespace rtl {

// A read-only INI file, read once when made. Section and key names match without regard to ASCII letter
// case; names and values are trimmed of blanks; a value enclosed in matching double or single quotes loses
// them; lines beginning with ";" are comments. A missing or unreadable file reads as an empty one. The text
// is held in memory left out of core dumps (it holds the password) and wiped when the reader goes.
class TIniFile {
 public:
  explicit TIniFile(const std::string& path);

  // The value of `key` in the first section named `section`, cut to kMaxValueLength UTF-16 code units;
  // `defaultValue` when the file, the section or the key is missing or the value is empty.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& defaultValue) const;

  // The same for a secret (the password): empty when missing, never a std::string.
  SecretText ReadSecret(std::string_view section, std::string_view key) const;

  static constexpr std::size_t kMaxValueLength = 2047;

 private:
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
};

// The folder of the running executable's real path, ending with "/".
std::string ExecutableFolder();

}  // namespace rtl
