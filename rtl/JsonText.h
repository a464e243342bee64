#pragma once

#include <rapidjson/document.h>

#include <string>
#include <string_view>

namespace rtl {

// The wire form of a JSON value: no blanks or line breaks, pairs in order, quotation mark and backslash
// escaped, \b \t \n \f \r for those controls, \u00XX for the other characters below U+0020, everything else
// (Japanese included) as itself. Appends to `out`, so a caller can reuse its buffer.
void AppendJsonText(const rapidjson::Value& value, std::string& out);
std::string JsonText(const rapidjson::Value& value);
// `text` as a JSON string, quotation marks included, escaped as above: for layers that write small answers
// by hand and keep no JSON documents.
std::string JsonQuoted(std::string_view text);

// The text of a number in shortest general form: 1234 and 1234.0 give "1234", 1e3 gives "1000".
std::string NumberText(const rapidjson::Value& number);

}  // namespace rtl
