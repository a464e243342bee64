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

EInOutError CannotCreateFolder(const std::string& path, int errorNumber) {
  return EInOutError("フォルダ \"" + path + "\" を作成できません。" + SystemErrorText(errorNumber),
                     errorNumber);
}

namespace {

// The folder `path` relative to `at`: AT_FDCWD and a path, or a folder's descriptor and "" for that folder.
FolderOnDisk LookAt(int at, const std::string& path) {
  FolderOnDisk folder;
  struct statx status {};
  const bool itself = at != AT_FDCWD && path.empty();
  if (::statx(at, path.c_str(), itself ? AT_EMPTY_PATH : 0, STATX_TYPE, &status) != 0) {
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
    const std::string parentPath = itself ? ".." : path + "/..";
    folder.mountPoint = ::fstatat(at, parentPath.c_str(), &parent, 0) != 0 ||
                        parent.st_dev != folder.device || parent.st_ino == status.stx_ino;
  }
  return folder;
}

}  // namespace

FolderOnDisk LookAtFolder(const std::string& path) {
  return LookAt(AT_FDCWD, path);
}

FolderOnDisk LookAtFolder(int fd) {
  return LookAt(fd, "");
}

}  // namespace rtl
