/*
 * Builds settings-file text in memory and writes it out. Set keeps sections and keys in first-set
 * order using linear searches, and Append collects raw text. Text renders the sections followed by
 * the appended text, and WriteTo puts that text in a file.
 */
#include "tests/support/IniText.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace testing_support {

// Setting an existing key replaces its value in place, so its position in the output does not
// change.
IniText& IniText::Set(const std::string& section, const std::string& key, const std::string& value) {
  auto found =
      std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == section; });
  if (found == sections_.end()) found = sections_.insert(sections_.end(), Section{section, {}});
  auto entry =
      std::find_if(found->keys.begin(), found->keys.end(), [&](const Key& k) { return k.name == key; });
  if (entry == found->keys.end())
    found->keys.push_back({key, value});
  else
    entry->value = value;
  return *this;
}

IniText& IniText::Append(const std::string& text) {
  appended_ += text;
  return *this;
}

std::string IniText::Text() const {
  std::string text;
  for (const Section& section : sections_) {
    text += "[" + section.name + "]\n";
    for (const Key& key : section.keys) text += key.name + "=" + key.value + "\n";
  }
  // Appended text always comes after every section, so a key added with Set can never land inside
  // a section written by Append.
  return text + appended_;
}

const IniText& IniText::WriteTo(const std::filesystem::path& path) const {
  // Binary mode keeps each "\n" as a single byte, and trunc replaces any earlier content of the
  // file.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!(file << Text()) || !file.flush()) throw std::runtime_error("cannot write " + path.string());
  return *this;
}

IniText MadeUpDatabaseIni() {
  return IniText()
      .Set("Database", "PatientDBServer", "127.0.0.1")
      .Set("Database", "PatientDBName", "patients")
      .Set("Database", "BedsoreDBServer", "127.0.0.1")
      .Set("Database", "BedsoreDBName", "wounds")
      .Set("Database", "USER_NAME", "nurse")
      .Set("Database", "PASSWD", "secret");
}

}  // namespace testing_support
