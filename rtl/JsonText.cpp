/*
 * Turns RapidJSON values into std::string text through a small adapter that lets RapidJSON's
 * Writer push each character straight onto a caller's string. JsonText and JsonQuoted both go
 * through AppendJsonText, and JsonQuoted wraps its text in a value first. NumberText reads
 * integers exactly and formats doubles itself into a short general form.
 */
#include "rtl/JsonText.h"

#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>

namespace rtl {

namespace {

// Lets RapidJSON's writer append straight into a caller's std::string.
struct StringAppender {
  using Ch = char;
  std::string& out;
  void Put(char c) { out.push_back(c); }
  // Nothing is buffered between Put calls, so there is nothing to flush.
  void Flush() {}
};

}  // namespace

void AppendJsonText(const rapidjson::Value& value, std::string& out) {
  StringAppender appender{out};
  rapidjson::Writer<StringAppender> writer(appender);
  value.Accept(writer);
}

std::string JsonText(const rapidjson::Value& value) {
  std::string out;
  AppendJsonText(value, out);
  return out;
}

std::string NumberText(const rapidjson::Value& number) {
  if (number.IsInt64()) return std::to_string(number.GetInt64());
  if (number.IsUint64()) return std::to_string(number.GetUint64());
  double value = number.GetDouble();
  // Whole doubles below 1e15 in magnitude print as integers, so 1234.0 gives "1234". The bound
  // keeps the cast to long long in range.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  // General form with 15 significant digits, exponent without "+" or leading zeros (1E20, 1.5E-7).
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15G", value);
  std::string text = buffer;
  auto exponent = text.find('E');
  std::string mantissa = text.substr(0, exponent);
  if (mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  if (exponent == std::string::npos) return mantissa;
  std::string power = text.substr(exponent + 1);
  bool negative = power[0] == '-';
  // printf always writes a sign before the exponent digits, so the first character is dropped
  // whether it is "+" or "-".
  power.erase(0, 1);
  while (power.size() > 1 && power[0] == '0') power.erase(0, 1);
  // Trace: 1.5e-7 prints as "1.5E-07"; the sign is noted, the leading zero goes, and the result is
  // "1.5E-7".
  return mantissa + "E" + (negative ? "-" : "") + power;
}

std::string JsonQuoted(std::string_view text) {
  // StringRef points at the caller's characters without copying them, which is enough because the
  // text is written out before this function returns.
  const rapidjson::Value value(rapidjson::StringRef(text.data(), rapidjson::SizeType(text.size())));
  return JsonText(value);
}

}  // namespace rtl
