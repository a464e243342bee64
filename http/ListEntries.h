#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace http {

// The entries of a settings list such as "10.0.0.0/8, ward-1 ward-2": commas, blanks and tabs separate
// them, and empty entries are skipped, so an administrator may write the list either way.
inline std::vector<std::string_view> ListEntries(std::string_view list) {
  constexpr std::string_view kSeparators = ", \t";
  std::vector<std::string_view> entries;
  for (std::size_t start = list.find_first_not_of(kSeparators); start != std::string_view::npos;) {
    const std::size_t end = std::min(list.find_first_of(kSeparators, start), list.size());
    entries.push_back(list.substr(start, end - start));
    start = list.find_first_not_of(kSeparators, end);
  }
  return entries;
}

}  // namespace http
