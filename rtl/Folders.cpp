#include "rtl/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "rtl/Exception.h"

namespace rtl {

std::string SystemErrorText(int errorNumber) {
  char buffer[256];
  return strerror_r(errorNumber, buffer, sizeof buffer);
}

bool FolderExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int error = errno;
  if (error == EEXIST && FolderExists(path)) return;
  throw EInOutError("フォルダ \"" + path + "\" を作成できません。" + SystemErrorText(error), error);
}

bool TryCreateFolder(const std::string& path) {
  return ::mkdir(path.c_str(), 0777) == 0 || FolderExists(path);
}

bool ForceFolders(const std::string& path) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceFolders(trimmed.substr(0, slash))) return false;
  return ::mkdir(trimmed.c_str(), 0777) == 0 || FolderExists(trimmed);
}

FolderOnDisk LookAtFolder(const std::string& path) {
  FolderOnDisk folder;
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &status) != 0) {
    folder.error = errno;
    return folder;
  }
  if (!S_ISDIR(status.stx_mode)) {
    folder.error = ENOTDIR;
    return folder;
  }
  folder.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  // The kernel's own word (since Linux 5.8) is the sure one: it sees a bind mount of a folder of the same
  // file system, and does not take a btrfs subvolume, which has a device number of its own, for a mount.
  // Without it, a device number other than the parent folder's is the sign.
  if (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    folder.mountPoint = (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    struct stat parent {};
    folder.mountPoint = ::stat((path + "/..").c_str(), &parent) != 0 || parent.st_dev != folder.device ||
                        parent.st_ino == status.stx_ino;
  }
  return folder;
}

}  // namespace rtl
