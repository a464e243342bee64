/*
 * Checks rtl::JsonText, which writes a rapidjson value as compact JSON in member order with
 * duplicate names kept and its own escaping and number form, the UTF-8 and UTF-16 helpers, and
 * rtl::ClassNameOf.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "rtl/Exception.h"
#include "rtl/JsonText.h"
#include "rtl/Utf.h"

namespace {

// The length is passed explicitly so a string with an embedded NUL byte is kept whole rather than
// cut at the first zero.
std::string StringAsJson(const std::string& text) {
  rapidjson::Value value(text.data(), rapidjson::SizeType(text.size()));
  return rtl::JsonText(value);
}

TEST(JsonText, EscapesExactlyTheWireForm) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x0b", 3), R"("\u0001\u001F\u000B")"},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"\x7f", "\"\x7f\""},
      {"褥瘡 ポケット", "\"褥瘡 ポケット\""},
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(StringAsJson(c.text), c.json);
  }
}

TEST(JsonText, KeepsPairOrderAndDuplicatesWithoutBlanks) {
  rapidjson::Document document;
  document.Parse(R"({ "b" : 1 , "a" : [ "x" , { } ] , "b" : null, "t": true })");
  ASSERT_FALSE(document.HasParseError());
  EXPECT_EQ(rtl::JsonText(document), R"({"b":1,"a":["x",{}],"b":null,"t":true})");

  std::string buffer = "prefix:";
  rtl::AppendJsonText(document["a"], buffer);
  EXPECT_EQ(buffer, R"(prefix:["x",{}])");
}

TEST(JsonText, NumbersInShortestGeneralForm) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Integers print without a decimal point, whole doubles such as 1234.0 and 1e3 as integers, very
  // large or small magnitudes with an upper-case E, and the largest uint64 stays exact.
  const Case cases[] = {{"1234", "1234"},
                        {"1234.0", "1234"},
                        {"1e3", "1000"},
                        {"-42", "-42"},
                        {"12.5", "12.5"},
                        {"0.1", "0.1"},
                        {"1e20", "1E20"},
                        {"1.5e-7", "1.5E-7"},
                        {"0.0001", "0.0001"},
                        {"-0.5", "-0.5"},
                        {"123456789012", "123456789012"},
                        {"18446744073709551615", "18446744073709551615"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    rapidjson::Document number;
    number.Parse(c.json);
    ASSERT_TRUE(number.IsNumber());
    EXPECT_EQ(rtl::NumberText(number), c.text);
  }
}

TEST(Utf, RoundTripsAndCountsUtf16Units) {
  const std::string text = "aあ😀z";
  std::u16string units = rtl::Utf8ToUtf16(text);
  EXPECT_EQ(units.size(), 5u);  // the emoji is a surrogate pair
  EXPECT_EQ(rtl::Utf16ToUtf8(units), text);
}

TEST(Utf, LoneSurrogatesBecomeReplacementCharacters) {
  std::u16string reversedPair = {0xDE00, 0xD83D};  // a pair reversed: low then high
  EXPECT_EQ(rtl::Utf16ToUtf8(reversedPair), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf, RejectsInvalidUtf8) {
  const std::string invalid[] = {
      "\xff",              // not a lead byte
      "\xc3",              // cut short
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // encoded surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "a\x80z",            // stray continuation
  };
  for (const std::string& bytes : invalid) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_FALSE(rtl::IsValidUtf8(bytes));
    EXPECT_THROW(rtl::Utf8ToUtf16(bytes), rtl::EConvertError);
  }
  EXPECT_TRUE(rtl::IsValidUtf8("plain ascii, ひらがな, 😀"));
  // Long ASCII runs are skipped in steps of eight: a fault at any offset within or after them is still seen.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    text.insert(at, "\xff");
    EXPECT_FALSE(rtl::IsValidUtf8(text)) << at;
    // Putting a valid three-byte character where the bad byte was must make the text valid again
    // at every offset, so multi-byte sequences next to the skipped ASCII runs are not misjudged.
    text.replace(at, 1, "ひ");
    EXPECT_TRUE(rtl::IsValidUtf8(text)) << at;
  }
}

// The namespace is dropped from the type name, so both an rtl and a std exception give the bare
// class name.
TEST(Exception, ClassNameWithoutNamespace) {
  EXPECT_EQ(rtl::ClassNameOf(rtl::EConvertError("x")), "EConvertError");
  EXPECT_EQ(rtl::ClassNameOf(std::runtime_error("x")), "runtime_error");
}

}  // namespace
