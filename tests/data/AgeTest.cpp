#include <gtest/gtest.h>

#include "data/DataModule_PG.h"

namespace {

TEST(NenreiCalk, GoesUpOnTheBirthdayItself) {
  struct Case {
    rtl::DateTime birth, today;
    int age;
  };
  const Case cases[] = {
      {{1970, 5, 3}, {2018, 5, 3}, 48},   // the birthday
      {{1970, 5, 3}, {2018, 5, 2}, 47},   // the day before
      {{1970, 5, 3}, {2018, 4, 30}, 47},  // an earlier month
      {{1970, 5, 3}, {2018, 12, 31}, 48},
      {{2000, 2, 29}, {2023, 2, 28}, 22},  // no 29 February this year: up on 1 March
      {{2000, 2, 29}, {2023, 3, 1}, 23},
      {{2000, 2, 29}, {2024, 2, 28}, 23},
      {{2000, 2, 29}, {2024, 2, 29}, 24},
      {{2024, 6, 1}, {2024, 6, 1}, 0},
      {rtl::kZeroDateTime, {2026, 12, 29}, 126},
      {rtl::kZeroDateTime, {2026, 12, 30}, 127},
      {{2030, 1, 1}, {2026, 1, 1}, -4},  // a birth date in the future is not corrected
  };
  for (const Case& c : cases)
    EXPECT_EQ(data::T_DataModule_PG::NenreiCalk(c.birth, c.today), c.age)
        << c.birth.year << "-" << c.birth.month << "-" << c.birth.day << " on " << c.today.year << "-"
        << c.today.month << "-" << c.today.day;
}

TEST(NenreiCalk, CountsToToday) {
  const rtl::DateTime today = rtl::Now();
  EXPECT_EQ(data::T_DataModule_PG::NenreiCalk({today.year - 30, today.month, today.day}), 30);
}

}  // namespace
