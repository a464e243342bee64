#pragma once

#include <string>

namespace rtl {

// The operating system's text for an error number, e.g. "No space left on device".
std::string SystemErrorText(int errorNumber);

bool FolderExists(const std::string& path);

// Creates this one folder (not a chain). A folder of that name that exists already, also one another
// thread made a moment ago, counts as made. Throws EInOutError `フォルダ "path" を作成できません。reason`.
void CreateFolder(const std::string& path);

// Creates the folder together with every missing parent; false when that did not succeed.
bool ForceFolders(const std::string& path);

}  // namespace rtl
