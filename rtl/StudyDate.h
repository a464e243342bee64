#pragma once

#include <string_view>

#include "rtl/DateTime.h"

namespace rtl {

// Reads the date and time of a photograph in the host's year/month/day order with "/" between the date's
// numbers and ":" between the time's: characters before the first digit are skipped; two numbers mean a
// day of the current year; a one- or two-digit year lies within 50 years before and 49 after the current
// year; a time (hour, optional minutes, seconds and ".milliseconds", "AM"/"PM" or "午前"/"午後" before or
// after) may follow; anything after that is ignored. Throws EConvertError
// "'text' は日付または時刻ではありません" for a text that does not parse.
DateTime ParseStudyDate(std::string_view text, int currentYear);
DateTime ParseStudyDate(std::string_view text);  // with the current year of the host

}  // namespace rtl
