/*
 * Rewrites a statement's :Name parameters into $1, $2, ... in one pass, copying quoted text and
 * comments unchanged and numbering each distinct name at its first use.
 */
#include "pg/NamedParameters.h"

#include <algorithm>

#include "rtl/AsciiText.h"

namespace pg {

namespace {

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

}  // namespace

bool SameParameterName(std::string_view a, std::string_view b) {
  return rtl::EqualsIgnoringAsciiCase(a, b);
}

NumberedStatement NumberParameters(std::string_view statement) {
  NumberedStatement result;
  std::size_t i = 0;
  // Copies the opening character and everything through `closing`, or to the end when it never
  // comes; a doubled quote inside a string closes and reopens one, so it comes out unchanged.
  auto copyUntilClosing = [&](char closing) {
    result.text += statement[i++];
    while (i < statement.size()) {
      char c = statement[i++];
      result.text += c;
      if (c == closing) break;
    }
  };
  while (i < statement.size()) {
    char c = statement[i];
    if (c == '\'' || c == '"') {
      copyUntilClosing(c);
    } else if (c == '-' && i + 1 < statement.size() && statement[i + 1] == '-') {
      copyUntilClosing('\n');
    } else if (c == '/' && i + 1 < statement.size() && statement[i + 1] == '*') {
      std::size_t end = statement.find("*/", i + 2);
      // An unclosed block comment runs to the end of the text.
      end = end == std::string_view::npos ? statement.size() : end + 2;
      result.text.append(statement.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < statement.size() && statement[i + 1] == ':') {
      result.text += "::";
      i += 2;
    } else if (c == ':' && i + 1 < statement.size() && IsNameStart(statement[i + 1])) {
      std::size_t end = i + 1;
      while (end < statement.size() && IsNameChar(statement[end])) ++end;
      std::string_view name = statement.substr(i + 1, end - i - 1);
      auto found = std::find_if(result.names.begin(), result.names.end(),
                                [&](const std::string& known) { return SameParameterName(known, name); });
      // For a new name `found` is end, so the number is size + 1, the index it is about to take:
      // ':Id = :id OR :Name' gives '$1 = $1 OR $2' with names Id, Name.
      const std::size_t number = static_cast<std::size_t>(found - result.names.begin()) + 1;
      if (found == result.names.end()) result.names.emplace_back(name);
      result.text += "$" + std::to_string(number);
      i = end;
    } else {
      result.text += c;
      ++i;
    }
  }
  return result;
}

}  // namespace pg
