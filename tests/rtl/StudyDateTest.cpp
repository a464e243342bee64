/*
 * Pins the forms rtl::ParseStudyDate accepts and rejects, passing a fixed current year of 2026 so
 * two-digit years and dates without a year give the same result on any day; rejected text must
 * raise rtl::EConvertError quoting the whole input.
 */
#include <gtest/gtest.h>

#include "rtl/Exception.h"
#include "rtl/StudyDate.h"

namespace {

using rtl::DateTime;
using rtl::ParseStudyDate;

constexpr int kThisYear = 2026;

TEST(StudyDate, AcceptedForms) {
  struct Case {
    const char* text;
    DateTime expected;
  };
  // Two-digit years fall into the hundred years from 50 before to 49 after the given year, so with
  // 2026, 76 gives 1976 and 75 gives 2075. AM/PM or their Japanese forms may stand on either side
  // of the time, with 12 AM as hour 0 and 12 PM as hour 12.
  const Case cases[] = {
      {"2018/03/29 10:15:30", {2018, 3, 29, 10, 15, 30, 0}},
      {"2018/3/29 10:15", {2018, 3, 29, 10, 15, 0, 0}},
      {"2018/03/29", {2018, 3, 29, 0, 0, 0, 0}},
      {"18/3/29", {2018, 3, 29, 0, 0, 0, 0}},
      {"76/1/1", {1976, 1, 1, 0, 0, 0, 0}},  // the window: this year less 50 ...
      {"75/1/1", {2075, 1, 1, 0, 0, 0, 0}},  // ... to this year plus 49
      {"5/1/1", {2005, 1, 1, 0, 0, 0, 0}},
      {"018/1/1", {18, 1, 1, 0, 0, 0, 0}},       // three digits are taken as written
      {"3/29", {kThisYear, 3, 29, 0, 0, 0, 0}},  // two numbers: this year
      {"3/29 7:05", {kThisYear, 3, 29, 7, 5, 0, 0}},
      {"2018/03/29 10:15:30.250", {2018, 3, 29, 10, 15, 30, 250}},
      {"2018/03/29 10", {2018, 3, 29, 10, 0, 0, 0}},
      {"2018/03/29 3:15 PM", {2018, 3, 29, 15, 15, 0, 0}},
      {"2018/03/29 PM 3:15", {2018, 3, 29, 15, 15, 0, 0}},
      {"2018/03/29 12:00 am", {2018, 3, 29, 0, 0, 0, 0}},
      {"2018/03/29 12:00 PM", {2018, 3, 29, 12, 0, 0, 0}},
      {"2018/03/29 午後3:15", {2018, 3, 29, 15, 15, 0, 0}},
      {"2018/03/29 11:59:59午前", {2018, 3, 29, 11, 59, 59, 0}},
      {"  2018 / 03 / 29  10 : 15 ", {2018, 3, 29, 10, 15, 0, 0}},
      {"Date: 2018/03/29", {2018, 3, 29, 0, 0, 0, 0}},            // before the first digit: skipped
      {"2018/03/29 10:15:30 JST", {2018, 3, 29, 10, 15, 30, 0}},  // after the time: ignored
      {"2018/03/29T10:15", {2018, 3, 29, 0, 0, 0, 0}},            // after the date: ignored
      {"2020/02/29 23:59:59.999", {2020, 2, 29, 23, 59, 59, 999}},
      {"2018/03/29 00:00", {2018, 3, 29, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseStudyDate(c.text, kThisYear), c.expected);
  }
}

TEST(StudyDate, RejectedFormsNameTheWholeText) {
  // Rejections include impossible calendar days, months, hours, minutes or seconds out of range, a
  // lone year or time, a separator with nothing after it, AM/PM with hour 13 or 0, and a
  // five-digit year.
  const char* const cases[] = {
      "",
      "abc",
      "2018-03-29T10:15:30",
      "2018/03/29 25:00",
      "2018/02/30",
      "2019/02/29",
      "2018/13/01",
      "2018/00/10",
      "2018/03/00",
      "0000/01/01",
      "2018",
      "10:15",
      "2018/",
      "2018/03/",
      "2018/03/29 10:60",
      "2018/03/29 10:15:60",
      "2018/03/29 10:",
      "2018/03/29 10:15:",
      "2018/03/29 10:15:30.",
      "2018/03/29 13:00 PM",
      "2018/03/29 0:30 AM",
      "2018/03/29 PM",
      "20180/03/29",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      ParseStudyDate(text, kThisYear);
      ADD_FAILURE() << "accepted";
    } catch (const rtl::EConvertError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + std::string(text) + "' は日付または時刻ではありません");
    }
  }
}

// Without the year argument the parser takes the host's current year, compared here with rtl::Now.
TEST(StudyDate, TwoNumbersMeanTheHostsCurrentYear) {
  EXPECT_EQ(ParseStudyDate("1/2").year, rtl::Now().year);
}

}  // namespace
