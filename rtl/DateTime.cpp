/*
 * Reads the host clock as a local DateTime and checks Gregorian dates: leap years, month lengths,
 * and whether a year, month and day form a real date.
 */
#include "rtl/DateTime.h"

#include <chrono>
#include <ctime>

namespace rtl {

DateTime Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // Milliseconds come from the clock's time since the epoch, since std::tm holds whole seconds
  // only; tm_year counts from 1900 and tm_mon from 0.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min,         local.tm_sec,     int(millis)};
}

bool IsLeapYear(int year) {
  // 2000 is leap (divisible by 400); 1900 is not (divisible by 100).
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, because it indexes kDays as month - 1.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
  // The month range is checked before DaysInMonth is called, so that call never indexes outside
  // kDays.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

}  // namespace rtl
