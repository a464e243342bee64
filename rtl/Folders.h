#pragma once

#include <cstdint>
#include <string>

namespace rtl {

// The operating system's text for an error number, e.g. "No space left on device".
std::string SystemErrorText(int errorNumber);

bool FolderExists(const std::string& path);

// Creates this one folder (not a chain). A folder of that name that exists already, also one another
// thread made a moment ago, counts as made. Throws EInOutError `フォルダ "path" を作成できません。reason`.
void CreateFolder(const std::string& path);

// Creates this one folder; false when that did not succeed and no folder of that name exists.
bool TryCreateFolder(const std::string& path);

// Creates the folder together with every missing parent; false when that did not succeed.
bool ForceFolders(const std::string& path);

// A folder as the file systems see it at the moment of asking (links followed).
struct FolderOnDisk {
  int error = 0;             // 0, or why it cannot be seen: ENOENT missing, ENOTDIR not a folder, ...
  std::uint64_t device = 0;  // the file system it is on
  bool mountPoint = false;   // the root of a mounted file system
};
FolderOnDisk LookAtFolder(const std::string& path);

}  // namespace rtl
