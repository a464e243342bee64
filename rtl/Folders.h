#pragma once

#include <cstdint>
#include <string>

namespace rtl {

// The operating system's text for an error number, e.g. "No space left on device".
std::string SystemErrorText(int errorNumber);

class EInOutError;

// The failure of making the folder `path`: `フォルダ "path" を作成できません。reason`.
EInOutError CannotCreateFolder(const std::string& path, int errorNumber);

// A folder as the file systems see it at the moment of asking (links followed).
struct FolderOnDisk {
  int error = 0;             // 0, or why it cannot be seen: ENOENT missing, ENOTDIR not a folder, ...
  std::uint64_t device = 0;  // the file system it is on
  bool mountPoint = false;   // the root of a mounted file system
};
FolderOnDisk LookAtFolder(const std::string& path);
// The same for a folder held open.
FolderOnDisk LookAtFolder(int fd);

}  // namespace rtl
