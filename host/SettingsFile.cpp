/*
 * Checks a settings file against one fixed list of known sections and keys, and reads the service
 * port. UnknownSettings walks the file's layout, matching section and key names without regard to
 * ASCII case. It gathers warnings tagged with line numbers and returns them in file order.
 */
#include "host/SettingsFile.h"

#include <algorithm>

#include "rtl/AsciiText.h"
#include "rtl/Exception.h"

namespace host {

namespace {

const KnownSection* FindSection(std::string_view name) {
  const auto& known = KnownSettings();
  const auto found = std::find_if(known.begin(), known.end(), [&](const KnownSection& section) {
    return rtl::EqualsIgnoringAsciiCase(section.name, name);
  });
  // The pointer refers into the static list from KnownSettings, so it stays valid for the rest of
  // the program.
  return found == known.end() ? nullptr : &*found;
}

bool Knows(const KnownSection& section, std::string_view key) {
  return std::any_of(section.keys.begin(), section.keys.end(),
                     [&](std::string_view known) { return rtl::EqualsIgnoringAsciiCase(known, key); });
}

}  // namespace

const std::vector<KnownSection>& KnownSettings() {
  // Built once, on the first call, and shared by every later call.
  static const std::vector<KnownSection> kKnown = {
      {"Database",
       {"PatientDBServer", "PatientDBName", "BedsoreDBServer", "BedsoreDBName", "PG_Client", "USER_NAME",
        "PASSWD", "Port", "SSLMode", "SSLRootCert", "RequireAuth"}},
      {"Picture", {"OutputPath", "RequireMount", "GroupWritable"}},
      {"Service",
       {"Port", "Hosts", "AllowedClients", "TrustedProxies", "ConnectionsPerClient", "ConnectionThreads",
        "PatientReadsPerMinute"}},
      {"Status", {"Port", "Address"}},
  };
  return kKnown;
}

std::vector<std::string> UnknownSettings(const rtl::TIniFile& ini, const std::string& iniPath) {
  std::vector<std::pair<std::size_t, std::string>> found;  // by line
  for (const rtl::TIniFile::SectionLines& section : ini.Layout()) {
    const KnownSection* known = FindSection(section.name);
    if (!known) {
      found.emplace_back(section.line,
                         "[" + section.name + "] は知らないセクションです (中のキーは使われません)");
      continue;
    }
    for (const rtl::TIniFile::KeyLine& key : section.keys)
      if (!Knows(*known, key.key))
        found.emplace_back(key.line,
                           "[" + section.name + "] " + key.key + " は知らないキーです (使われません)");
  }
  for (const std::size_t line : ini.UnreadableLines())
    found.emplace_back(line, "セクションでも「キー=値」でもコメントでもありません (使われません)");
  // Unknown names and unreadable lines are gathered in separate passes. Sorting by line puts them
  // back in file order, and stable sorting keeps entries on the same line in the order they were
  // found.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> warnings;
  for (const auto& [line, what] : found)
    warnings.push_back(iniPath + " の " + std::to_string(line) + " 行目: " + what);
  return warnings;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Allowing at most five digits, with no sign or space, means std::stoi cannot overflow or throw
  // here. The largest text that can reach it is 99999, which the next check turns away just as it
  // does 65536; "08080" reads as 8080.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int port = std::stoi(std::string(text));
  if (port > 65535) return std::nullopt;
  return std::uint16_t(port);
}

std::optional<std::uint16_t> ReadServicePort(const rtl::TIniFile& ini) {
  const std::string text = ini.ReadString("Service", "Port", "");
  if (text.empty()) return std::nullopt;
  const std::optional<std::uint16_t> port = ParsePort(text);
  // Text that is present but not a plain port is an error, never a fallback to the default.
  if (!port)
    throw rtl::EConvertError("[Service] Port: '" + text + "' はポート番号 (0〜65535) ではありません");
  return port;
}

}  // namespace host
