#pragma once

#include <optional>
#include <string>

#include "rtl/DateTime.h"

namespace rtl {

// An era of the Japanese imperial calendar and the year of a date within it (1 for the era's first year).
struct JapaneseEraYear {
  std::string eraName;  // full name, e.g. "昭和"
  int year;
};

// The era a date falls in, from our own table (Meiji from 1 January 1868, Taisho from 30 July 1912, Showa
// from 25 December 1926, Heisei from 8 January 1989, Reiwa from 1 May 2019); nothing before Meiji.
std::optional<JapaneseEraYear> JapaneseEraOf(const DateTime& date);

// The date pattern "gge年 m月 d日": era name, year within the era, month and day without leading zeros, e.g.
// "昭和45年 5月 3日". Before the first era the era name is empty and the year is the plain calendar year.
std::string FormatJapaneseDate(const DateTime& date);

}  // namespace rtl
