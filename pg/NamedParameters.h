#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pg {

// A statement text whose named parameters (":Name") have become numbered ones ("$1", "$2", ...), with the
// names in number order. A name used twice keeps its first number; names compare without regard to ASCII
// letter case. Colons inside quoted strings, quoted identifiers and comments, and the "::" cast, are left
// alone.
struct NumberedStatement {
  std::string text;
  std::vector<std::string> names;
};

NumberedStatement NumberParameters(std::string_view statement);

bool SameParameterName(std::string_view a, std::string_view b);

}  // namespace pg
