/*
 * Finds the Japanese imperial era of a date by walking a newest-first table of era start days, and
 * formats the date with the era name and the year within that era. When no era covers the date,
 * the formatter falls back to the plain calendar year.
 */
#include "rtl/JapaneseDate.h"

#include <array>
#include <string_view>

namespace rtl {

namespace {

struct Era {
  std::string_view name;
  DateTime firstDay;
};

// Newest first, so the first era that began on or before a date is its era.
constexpr std::array kEras{
    Era{"令和", DateTime{2019, 5, 1}},   Era{"平成", DateTime{1989, 1, 8}},
    Era{"昭和", DateTime{1926, 12, 25}}, Era{"大正", DateTime{1912, 7, 30}},
    Era{"明治", DateTime{1868, 1, 1}},
};

}  // namespace

std::optional<JapaneseEraYear> JapaneseEraOf(const DateTime& date) {
  // Keeps only year, month and day, so the comparison with an era's first day is made on the date
  // alone.
  const DateTime day{date.year, date.month, date.day};
  for (const Era& era : kEras)
    if (day >= era.firstDay) return JapaneseEraYear{std::string(era.name), date.year - era.firstDay.year + 1};
  return std::nullopt;
}

std::string FormatJapaneseDate(const DateTime& date) {
  std::optional<JapaneseEraYear> era = JapaneseEraOf(date);
  std::string text = era ? era->eraName : "";
  text += std::to_string(era ? era->year : date.year) + "年 ";
  text += std::to_string(date.month) + "月 ";
  text += std::to_string(date.day) + "日";
  return text;
}

}  // namespace rtl
