/*
 * Reads the [Service] keys of the INI file into a ServiceSettings. A table pairs each key with a
 * lambda that parses its value into the perimeter.
 */
#include "host/ServiceSettings.h"

#include <cstdint>
#include <functional>
#include <string_view>

#include "rtl/Exception.h"
#include "rtl/IntegerOr0.h"

namespace host {

namespace {

constexpr std::string_view kSection = "Service";

// Any parsed value below 1 throws, so 0 or -3 as a connection or thread limit is refused rather
// than used.
std::size_t ReadAtLeastOne(const std::string& value) {
  const std::int32_t limit = rtl::ParseInteger(value);
  if (limit < 1) throw rtl::EConvertError("'" + value + "' は 1 以上の整数ではありません");
  return std::size_t(limit);
}

}  // namespace

ServiceSettings ReadServiceSettings(const rtl::TIniFile& ini) {
  ServiceSettings settings;
  http::Perimeter& perimeter = settings.perimeter;
  // Each key with what reads its value into the settings.
  const struct {
    std::string_view key;
    std::function<void(const std::string&)> read;
  } keys[] = {
      {"AllowedClients",
       [&](const std::string& value) { perimeter.allowedClients = http::AddressRanges::Parse(value); }},
      {"TrustedProxies",
       [&](const std::string& value) { perimeter.trustedProxies = http::AddressRanges::Parse(value); }},
      {"Hosts", [&](const std::string& value) { perimeter.hosts = http::HostNames::Parse(value); }},
      {"ConnectionsPerClient",
       [&](const std::string& value) { perimeter.connectionsPerClient = ReadAtLeastOne(value); }},
      {"ConnectionThreads",
       [&](const std::string& value) { perimeter.connectionThreads = ReadAtLeastOne(value); }},
  };
  for (const auto& [key, read] : keys) {
    const std::string value = ini.ReadString(kSection, key, "");
    if (value.empty()) continue;
    try {
      read(value);
    } catch (const rtl::EConvertError& failure) {
      throw rtl::EConvertError("Jokusou.ini の [" + std::string(kSection) + "] " + std::string(key) + ": " +
                               failure.what());
    }
  }
  return settings;
}

}  // namespace host
