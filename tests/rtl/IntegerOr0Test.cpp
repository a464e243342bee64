/*
 * Runs one table through both rtl::TryParseInteger and rtl::IntegerOr0, the latter giving 0
 * wherever the former gives nothing, and checks that rtl::ParseInteger throws rtl::EConvertError
 * whose message quotes the rejected text.
 */
#include <gtest/gtest.h>

#include "rtl/Exception.h"
#include "rtl/IntegerOr0.h"

namespace {

struct Case {
  const char* text;
  std::optional<std::int32_t> value;  // empty: not an integer
};

// Hexadecimal takes a 0x, $ or x prefix and at most eight digits read as a 32-bit pattern, so
// $FFFFFFFF is -1 and $80000000 the minimum; decimal must fit in int32, and blanks are allowed
// only before the number.
const Case kCases[] = {
    {"12", 12},
    {" 12", 12},
    {"   -7", -7},
    {"+12", 12},
    {"0x10", 16},
    {"0X10", 16},
    {"$1F", 31},
    {"x1f", 31},
    {"X1F", 31},
    {"-$10", -16},
    {"$FFFFFFFF", -1},
    {"$80000000", -2147483647 - 1},
    {"$7FFFFFFF", 2147483647},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"0", 0},
    {"007", 7},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"$123456789", std::nullopt},  // more than eight hexadecimal digits
    {"12 ", std::nullopt},
    {"1.0", std::nullopt},
    {"", std::nullopt},
    {" ", std::nullopt},
    {"+", std::nullopt},
    {"$", std::nullopt},
    {"0x", std::nullopt},
    {"abc", std::nullopt},
    {"\t12", std::nullopt},  // only U+0020 counts as a blank
    {"1e3", std::nullopt},
    {"+-1", std::nullopt},
    {"\xE3\x81\x82", std::nullopt},  // あ
    {"１２", std::nullopt},          // full-width digits are not digits
};

TEST(IntegerOr0, FollowsTheIntegerSyntaxAndFallsBackToZero) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rtl::TryParseInteger(c.text), c.value);
    EXPECT_EQ(rtl::IntegerOr0(c.text), c.value.value_or(0));
  }
}

TEST(IntegerOr0, ParseIntegerReportsTheTextThatIsNotAnInteger) {
  EXPECT_EQ(rtl::ParseInteger(" 8080"), 8080);
  for (const char* bad : {"80a0", "", "8080 ", "ポート"}) {
    SCOPED_TRACE(bad);
    try {
      rtl::ParseInteger(bad);
      FAIL() << "no exception";
    } catch (const rtl::EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' は整数ではありません");
    }
  }
}

}  // namespace
