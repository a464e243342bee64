#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rtl {

// A read-only INI file, read once when made. Section and key names match without regard to ASCII letter
// case; names and values are trimmed of blanks; a value enclosed in matching double or single quotes loses
// them; lines beginning with ";" are comments. A missing or unreadable file reads as an empty one.
class TIniFile {
 public:
  explicit TIniFile(const std::string& path);

  // The value of `key` in the first section named `section`, cut to kMaxValueLength UTF-16 code units;
  // `defaultValue` when the file, the section or the key is missing or the value is empty.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& defaultValue) const;

  static constexpr std::size_t kMaxValueLength = 2047;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  std::vector<Section> FSections;
};

// The folder of the running executable's real path, ending with "/".
std::string ExecutableFolder();

}  // namespace rtl
