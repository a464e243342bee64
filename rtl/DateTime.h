#pragma once

#include <compare>
#include <string>

namespace rtl {

// A local calendar date and time of the host, without time zone.
struct DateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  auto operator<=>(const DateTime&) const = default;
};

// The zero of the date-time scale, 30 December 1899 at midnight: what a missing date reads as.
inline constexpr DateTime kZeroDateTime{};

DateTime Now();  // local time of the host
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidDate(int year, int month, int day);

}  // namespace rtl
