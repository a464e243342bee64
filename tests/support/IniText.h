#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A settings file as a test writes one: its sections and their keys in the order first set (a key set again
// takes the new value), then the text added as it stands (a section a test case spells out, or lines the
// reader must cope with).
class IniText {
 public:
  IniText& Set(const std::string& section, const std::string& key, const std::string& value);
  IniText& Append(const std::string& text);

  std::string Text() const;
  // Replaces the file at `path` with the text; throws std::runtime_error when it cannot be written.
  const IniText& WriteTo(const std::filesystem::path& path) const;

 private:
  struct Key {
    std::string name, value;
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;
  };
  std::vector<Section> sections_;
  std::string appended_;
};

// Both databases on 127.0.0.1 under names, a user and a password of their own, for a test in which no
// database answers or none is needed.
IniText MadeUpDatabaseIni();

}  // namespace testing_support
