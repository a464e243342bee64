/*
 * Checks dates written with Japanese era names: each era's first day restarts the year at 1, the
 * day before still belongs to the previous era, and a date before the first era gets no era name
 * and keeps its Gregorian year.
 */
#include <gtest/gtest.h>

#include "rtl/JapaneseDate.h"

namespace {

TEST(JapaneseDate, EachEraBeginsOnItsFirstDayWithYearOne) {
  struct Case {
    rtl::DateTime date;
    const char* text;
  };
  const Case cases[] = {
      {{1868, 1, 1}, "明治1年 1月 1日"},     {{1912, 7, 29}, "明治45年 7月 29日"},
      {{1912, 7, 30}, "大正1年 7月 30日"},   {{1926, 12, 24}, "大正15年 12月 24日"},
      {{1926, 12, 25}, "昭和1年 12月 25日"}, {{1970, 5, 3}, "昭和45年 5月 3日"},
      {{1989, 1, 7}, "昭和64年 1月 7日"},    {{1989, 1, 8}, "平成1年 1月 8日"},
      {{2019, 4, 30}, "平成31年 4月 30日"},  {{2019, 5, 1}, "令和1年 5月 1日"},
      {{2024, 12, 31}, "令和6年 12月 31日"}, {rtl::kZeroDateTime, "明治32年 12月 30日"},
  };
  for (const Case& c : cases) EXPECT_EQ(rtl::FormatJapaneseDate(c.date), c.text);
}

TEST(JapaneseDate, BeforeTheFirstEraTheEraIsEmptyAndTheRestIsWritten) {
  EXPECT_FALSE(rtl::JapaneseEraOf({1867, 12, 31}).has_value());
  EXPECT_EQ(rtl::FormatJapaneseDate({1867, 12, 31}), "1867年 12月 31日");
  EXPECT_EQ(rtl::FormatJapaneseDate({1, 1, 1}), "1年 1月 1日");
}

// Only the date decides the era: one millisecond after midnight on the first day is already year 1
// of the new era, and the last millisecond of the day before is still the old one.
TEST(JapaneseDate, TheTimeOfDayDoesNotMoveTheEra) {
  auto era = rtl::JapaneseEraOf({2019, 5, 1, 0, 0, 0, 1});
  ASSERT_TRUE(era.has_value());
  EXPECT_EQ(era->eraName, "令和");
  EXPECT_EQ(era->year, 1);
  era = rtl::JapaneseEraOf({2019, 4, 30, 23, 59, 59, 999});
  ASSERT_TRUE(era.has_value());
  EXPECT_EQ(era->eraName, "平成");
}

}  // namespace
