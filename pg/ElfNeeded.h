#pragma once

#include <string>
#include <vector>

namespace pg {

// The names in the DT_NEEDED entries of a shared library's dynamic section, in file order. A file that cannot
// be read or is not an ELF shared object of this machine's byte order gives an empty list.
std::vector<std::string> NeededLibraries(const std::string& path);

}  // namespace pg
