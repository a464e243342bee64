#include "rtl/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "rtl/Exception.h"
#include "rtl/Folders.h"

namespace rtl {

namespace {

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  throw EInOutError("フォルダ \"" + path + "\" を開けません。" + SystemErrorText(error), error);
}

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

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
  if (!fd) ThrowCannotOpen(path, errno);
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

std::vector<OpenFolder::Entry> OpenFolder::Entries() const {
  // The listing gets a descriptor of its own: closedir closes it, and reading moves its position.
  UniqueFd own(::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (own.Get() < 0) ThrowCannotOpen(path_, errno);
  std::unique_ptr<DIR, CloseFolder> listing(::fdopendir(own.Get()));
  if (!listing) ThrowCannotOpen(path_, errno);
  own.Release();
  std::vector<Entry> entries;
  for (;;) {
    // readdir tells its end and its failure apart only by errno, which the look at the last entry may
    // have set (a writer's temporary file gone since it was listed).
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) ThrowCannotOpen(path_, errno);
      return entries;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::optional<Kind> kind = KindOf(name);
    if (!kind) continue;  // gone since it was listed
    entries.push_back({name, *kind});
  }
}

std::optional<OpenFolder::Kind> OpenFolder::KindOf(const std::string& name) const {
  struct stat status {};
  if (::fstatat(fd_.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::nullopt : std::optional(Kind::Other);
  return S_ISREG(status.st_mode) ? Kind::File : S_ISDIR(status.st_mode) ? Kind::Folder : Kind::Other;
}

OpenFolder OpenFolder::Child(const std::string& name) const {
  const std::string path = path_ + "/" + name;
  UniqueFd fd(::openat(fd_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) ThrowCannotOpen(path, errno);
  return OpenFolder(std::move(fd), path);
}

int OpenFolder::ReadFile(const std::string& name, std::vector<std::uint8_t>& bytes) const {
  // Non-blocking, so that a pipe put there cannot hold the walk; only a plain file is read.
  UniqueFd file(::openat(fd_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) return errno;
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  bytes.resize(std::size_t(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.Get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;  // shorter than it was: what is there
    done += std::size_t(got);
  }
  bytes.resize(done);
  return 0;
}

bool OpenFolder::Has(const std::string& name) const {
  struct stat status {};
  return ::fstatat(fd_.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int OpenFolder::RemoveFile(const std::string& name) const {
  if (::unlinkat(fd_.Get(), name.c_str(), 0) != 0) return errno;
  return ::fsync(fd_.Get()) == 0 ? 0 : errno;
}

}  // namespace rtl
