#include "rtl/FolderWalk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "rtl/Exception.h"
#include "rtl/Folders.h"

namespace rtl {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What came of opening, and making where missing, one folder in its parent.
struct Level {
  UniqueFd fd;
  int openError = 0;      // why it could not be opened in the end
  int makeError = 0;      // why it could not be made, when it was missing
  bool link = false;      // a symbolic link has the name
  bool inTheWay = false;  // something other than a folder or a link has the name
};

bool IsLink(int parent, const std::string& name) {
  struct stat status {};
  return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Gives a folder this process made exactly `mode`: the umask may have taken rights from it. The set-group-ID
// bit that the parent may have passed on stays, so that the group of the store goes on to what is made in it.
int SetFolderMode(int fd, mode_t mode) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if ((status.st_mode & 0777) == mode) return 0;
  return ::fchmod(fd, (status.st_mode & S_ISGID) | mode) == 0 ? 0 : errno;
}

Level OpenOrMake(int parent, const std::string& name, mode_t mode) {
  Level level;
  level.fd.Reset(::openat(parent, name.c_str(), kFolderFlags));
  if (level.fd) return level;
  level.openError = errno;
  if (level.openError == ENOENT) {
    const bool made = ::mkdirat(parent, name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) level.makeError = errno;
    level.fd.Reset(::openat(parent, name.c_str(), kFolderFlags));
    if (level.fd) {
      level.openError = 0;
      if (made) level.makeError = SetFolderMode(level.fd.Get(), mode);
      if (level.makeError) level.fd.Reset();
      return level;
    }
    level.openError = errno;
  }
  // O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link as for a file.
  if (level.openError == ENOTDIR || level.openError == ELOOP) {
    level.link = IsLink(parent, name);
    level.inTheWay = !level.link;
  }
  return level;
}

}  // namespace

OpenFolder OpenFolder::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    throw EInOutError("フォルダ \"" + path + "\" を開けません。" + SystemErrorText(error), error);
  }
  return OpenFolder(std::move(fd), path);
}

OpenFolder OpenFolder::MakeChild(const std::string& name, mode_t mode, const std::string& shownAs) const {
  Level level = OpenOrMake(fd_.Get(), name, mode);
  std::string path = shownAs;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (level.fd) return OpenFolder(std::move(level.fd), path);
  const int error = level.link        ? ELOOP
                    : level.inTheWay  ? EEXIST
                    : level.makeError ? level.makeError
                                      : level.openError;
  throw CannotCreateFolder(shownAs, error);
}

std::optional<OpenFolder> OpenFolder::TryMakeChild(const std::string& name, mode_t mode, int& error) const {
  Level level = OpenOrMake(fd_.Get(), name, mode);
  const std::string path = path_ + "/" + name;
  if (level.link) throw CannotCreateFolder(path, ELOOP);
  if (level.fd) return OpenFolder(std::move(level.fd), path);
  error = level.openError ? level.openError : level.makeError;
  return std::nullopt;
}

}  // namespace rtl
