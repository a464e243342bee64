/*
 * Parses a date with an optional time using a single forward cursor. It skips to the first digit,
 * reads a date of two or three numbers, and reads a time only when a digit or a half-day marker
 * comes next. Scanner holds the position; ScanChar and ScanHalfDayMarker restore it when they do
 * not match, and a copy of the Scanner serves as lookahead without moving the real one. A failure
 * at any step throws EConvertError quoting the text.
 */
#include "rtl/StudyDate.h"

#include <optional>
#include <string>

#include "rtl/AsciiText.h"
#include "rtl/Exception.h"

namespace rtl {

namespace {

constexpr char kDateSeparator = '/';
constexpr char kTimeSeparator = ':';
constexpr char kDecimalSeparator = '.';

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over the text; every scan skips the blanks before what it looks for.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipToFirstDigit() {
    while (pos_ < text_.size() && !IsDigit(text_[pos_])) ++pos_;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  bool AtDigit() const { return pos_ < text_.size() && IsDigit(text_[pos_]); }

  // Up to four digits (a longer run leaves its rest unread, which then fails what follows).
  struct Number {
    int value;
    int digits;
  };
  std::optional<Number> ScanNumber() {
    SkipBlanks();
    Number number{0, 0};
    // The four-digit cap stops the value from overflowing; for example, "20240" reads as 2024 and
    // leaves "0".
    while (pos_ < text_.size() && IsDigit(text_[pos_]) && number.digits < 4) {
      number.value = number.value * 10 + (text_[pos_] - '0');
      ++number.digits;
      ++pos_;
    }
    if (number.digits == 0) return std::nullopt;
    return number;
  }

  bool ScanChar(char wanted) {
    const std::size_t saved = pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == wanted) {
      ++pos_;
      return true;
    }
    // A failed optional separator consumes nothing, not even the blanks before it.
    pos_ = saved;
    return false;
  }

  // 0 for a morning marker, 12 for an afternoon one.
  std::optional<int> ScanHalfDayMarker() {
    const std::size_t saved = pos_;
    SkipBlanks();
    for (auto [marker, base] :
         {std::pair<std::string_view, int>{"AM", 0}, {"PM", 12}, {"午前", 0}, {"午後", 12}}) {
      // Case is ignored only for ASCII letters, so "am" and "pm" match too; the Japanese markers
      // must match byte for byte.
      if (StartsWithIgnoringAsciiCase(text_.substr(pos_), marker)) {
        // size() counts bytes, so a Japanese marker advances by its whole UTF-8 length.
        pos_ += marker.size();
        return base;
      }
    }
    pos_ = saved;
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int WindowedYear(int twoDigitYear, int currentYear) {
  int year = currentYear - 50;
  // With currentYear 2024 the window starts at 1974: 5 gives 1974 + 31 = 2005, and 80 gives 1974 +
  // 6 = 1980, so years run from 1974 to 2073.
  year += ((twoDigitYear - year) % 100 + 100) % 100;
  return year;
}

bool ScanDate(Scanner& scanner, int currentYear, DateTime& result) {
  auto first = scanner.ScanNumber();
  if (!first || !scanner.ScanChar(kDateSeparator)) return false;
  auto second = scanner.ScanNumber();
  if (!second) return false;
  std::optional<Scanner::Number> third;
  if (scanner.ScanChar(kDateSeparator)) {
    third = scanner.ScanNumber();
    if (!third) return false;
  }
  int year, month, day;
  if (third) {
    // Only one or two digits are windowed: "0024" stays the year 24, and a three-digit year is
    // taken as written.
    year = first->digits <= 2 ? WindowedYear(first->value, currentYear) : first->value;
    month = second->value;
    day = third->value;
  } else {
    year = currentYear;
    month = first->value;
    day = second->value;
  }
  // year < 1 rejects "0000" and windowing results below 1, before IsValidDate checks month and
  // day.
  if (year < 1 || !IsValidDate(year, month, day)) return false;
  result.year = year;
  result.month = month;
  result.day = day;
  return true;
}

bool ScanTime(Scanner& scanner, DateTime& result) {
  // A marker may come before the hour, as in "午後3:15".
  std::optional<int> halfDay = scanner.ScanHalfDayMarker();
  auto hour = scanner.ScanNumber();
  if (!hour) return false;
  int minute = 0, second = 0, millisecond = 0;
  if (scanner.ScanChar(kTimeSeparator)) {
    auto minutes = scanner.ScanNumber();
    if (!minutes) return false;
    minute = minutes->value;
    if (scanner.ScanChar(kTimeSeparator)) {
      auto seconds = scanner.ScanNumber();
      if (!seconds) return false;
      second = seconds->value;
      if (scanner.ScanChar(kDecimalSeparator)) {
        auto milliseconds = scanner.ScanNumber();
        if (!milliseconds) return false;
        millisecond = milliseconds->value;
      }
    }
  }
  // A marker after the time is looked for only when none came before, so "PM 3 PM" leaves the
  // second one unread.
  if (!halfDay) halfDay = scanner.ScanHalfDayMarker();
  int h = hour->value;
  if (halfDay) {
    if (h < 1 || h > 12) return false;
    // 12 AM gives 0, 12 PM gives 12, and 1 PM gives 13.
    h = h % 12 + *halfDay;
  }
  if (h >= 24 || minute >= 60 || second >= 60 || millisecond >= 1000) return false;
  result.hour = h;
  result.minute = minute;
  result.second = second;
  result.millisecond = millisecond;
  return true;
}

}  // namespace

DateTime ParseStudyDate(std::string_view text, int currentYear) {
  Scanner scanner(text);
  scanner.SkipToFirstDigit();
  DateTime result{};
  // Sets the time fields explicitly so that a date with no time yields midnight.
  result.hour = result.minute = result.second = result.millisecond = 0;
  bool parsed = ScanDate(scanner, currentYear, result);
  if (parsed) {
    // A time follows when the next thing is a number or a half-day marker; it must then be a valid one.
    Scanner lookahead = scanner;
    lookahead.SkipBlanks();
    // When something else follows the date, it is ignored and the date alone is the result.
    if (lookahead.AtDigit() || lookahead.ScanHalfDayMarker()) parsed = ScanTime(scanner, result);
  }
  // Throws only after both the date and any time have been tried.
  if (!parsed) throw EConvertError("'" + std::string(text) + "' は日付または時刻ではありません");
  return result;
}

DateTime ParseStudyDate(std::string_view text) {
  return ParseStudyDate(text, Now().year);
}

}  // namespace rtl
