#pragma once

#include <string>

#include "http/Perimeter.h"
#include "rtl/IniFile.h"

namespace host {

// The [Service] section of the INI file: how the client service is reached and who may use it. Read once at
// start, in one place, so that every key is told apart from a mistake the same way.
struct ServiceSettings {
  http::Perimeter perimeter;
};

// An empty or missing key leaves its default. Throws rtl::EConvertError naming the section, the key and the
// value that cannot be read: a service started with a wider perimeter than its administrator wrote would
// not say so, so it does not start.
ServiceSettings ReadServiceSettings(const rtl::TIniFile& ini);

}  // namespace host
