#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/IniFile.h"

namespace host {

// Every section of the settings file with every key the program reads in it: the one list against which a
// file is checked for names the program does not know (a mistyped key is otherwise silently empty).
struct KnownSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};
const std::vector<KnownSection>& KnownSettings();

// One warning for each section and each key of `ini` that the program does not know (the keys of an unknown
// section are covered by its own warning), and for each line that is none of a section, a key, a comment or
// blank; each names `iniPath` and the line.
std::vector<std::string> UnknownSettings(const rtl::TIniFile& ini, const std::string& iniPath);

// The client port of [Service] Port, which the window's port field starts from; nothing when the key is
// missing or empty. Throws rtl::EConvertError naming the key for a value that is not a port (0 to 65535; 0
// lets the system choose).
std::optional<std::uint16_t> ReadServicePort(const rtl::TIniFile& ini);

// A port as an administrator writes one: decimal digits, 0 to 65535; nothing for any other text. (The port
// field itself also takes the clients' number forms, "0x1F90"; a setting or an option is read plainly.)
std::optional<std::uint16_t> ParsePort(std::string_view text);

// What the window's port field shows at start when neither the command line nor the settings give a port.
inline constexpr std::uint16_t kDefaultPort = 8080;

}  // namespace host
