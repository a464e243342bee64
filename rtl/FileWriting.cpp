#include "rtl/FileWriting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "rtl/Exception.h"
#include "rtl/Folders.h"

namespace rtl {

namespace {

constexpr std::string_view kTemporaryPrefix = ".upload-";
constexpr std::size_t kTemporarySuffixLength = 6;

[[noreturn]] void ThrowCannotCreate(const std::string& path, int error) {
  throw EInOutError("ファイル \"" + path + "\" を作成できません。" + SystemErrorText(error));
}

// The paths this process is writing at the moment: targets, so that a second writer of one is turned away
// while the first is busy (the stand-in for an exclusive open), and temporary files, so that the removal of
// leftovers passes them by. Other processes learn the same from the lock each temporary file carries.
class FilesBeingWritten {
 public:
  static FilesBeingWritten& OfThisProcess() {
    static FilesBeingWritten files;
    return files;
  }
  bool TryClaim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.insert(path).second;
  }
  void Release(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  bool IsClaimed(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

class Claim {
 public:
  Claim() = default;
  ~Claim() {
    if (!path_.empty()) FilesBeingWritten::OfThisProcess().Release(path_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool TryTake(const std::string& path) {
    if (!FilesBeingWritten::OfThisProcess().TryClaim(path)) return false;
    path_ = path;
    return true;
  }
  void Drop() {
    if (!path_.empty()) FilesBeingWritten::OfThisProcess().Release(path_);
    path_.clear();
  }

 private:
  std::string path_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix;
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) suffix += kAlphabet[random() % 62];
  return suffix;
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& target) {
  const std::uint8_t* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowCannotCreate(target, errno);
    }
    next += written;
    left -= std::size_t(written);
  }
}

// Flushes a folder's entries (the renames and removals in it) to the disk. Returns 0 or the error.
int FlushFolder(const std::string& folder) {
  FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return errno;
  return ::fsync(handle.get()) == 0 ? 0 : errno;
}

}  // namespace

// One file of the set: its target, and the temporary file that holds the new bytes until the commit and the
// earlier file after it.
struct ReplacingFiles::Pending {
  enum class State {
    Written,      // the temporary file holds the new bytes; the target is untouched
    Exchanged,    // the new bytes are the target; the earlier file is at the temporary name
    Placed,       // the new bytes are the target, which did not exist before; the temporary name is free
    Overwritten,  // as Placed, but the earlier file is gone: the file system cannot exchange two files
  };

  std::string target;
  std::string temporary;
  Claim targetClaim;
  Claim temporaryClaim;
  // Open, and locked, until the set is done: the lock tells other processes the temporary file is in use.
  FileDescriptor file;
  State state = State::Written;
  bool temporaryExists = false;
  bool committed = false;

  // Removes what the temporary name holds: the new bytes that did not go in, or the earlier file once the
  // set is in. An earlier file that could not be put back is left there.
  ~Pending() {
    if (temporaryExists && (state == State::Written || committed)) ::unlink(temporary.c_str());
  }

  void CreateTemporary(const std::string& folder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string candidate = folder + "/" + std::string(kTemporaryPrefix) + RandomSuffix();
      if (!temporaryClaim.TryTake(candidate)) continue;
      FileDescriptor opened(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (opened.get() < 0) {
        const int error = errno;
        temporaryClaim.Drop();
        if (error == EEXIST) continue;
        ThrowCannotCreate(target, error);
      }
      // A remover in another process may have opened the new file before it was locked and may remove it;
      // another name is then tried. Where the file system has no locks, this process's claims protect it.
      const bool lostToRemover = ::flock(opened.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      struct stat status {};
      if (lostToRemover || (::fstat(opened.get(), &status) == 0 && status.st_nlink == 0)) {
        temporaryClaim.Drop();
        continue;
      }
      temporary = candidate;
      temporaryExists = true;
      file.Reset(opened.Release());
      return;
    }
    ThrowCannotCreate(target, EEXIST);
  }

  // Whether the target can take a file: exchanging would move a folder in the way to the temporary name,
  // and a folder is not replaced. Returns 0 or the error.
  int CheckTarget() const {
    if (target.ends_with('/')) return ENOTDIR;
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return EISDIR;
    return 0;
  }

  // Puts the new file in place of the target. Returns 0 or the error.
  int Swap() {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      state = State::Exchanged;
      return 0;
    }
    const int exchangeError = errno;
    if (exchangeError != ENOENT && exchangeError != EINVAL && exchangeError != ENOSYS &&
        exchangeError != EOPNOTSUPP)
      return exchangeError;
    if (::rename(temporary.c_str(), target.c_str()) != 0) return errno;
    temporaryExists = false;
    state = exchangeError == ENOENT ? State::Placed : State::Overwritten;
    return 0;
  }

  // Puts the earlier file back where it can: the new file goes to the temporary name, which is then removed.
  void Undo() {
    switch (state) {
      case State::Exchanged:
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
          state = State::Written;
        break;
      case State::Placed:
        if (::unlink(target.c_str()) == 0) state = State::Written;
        break;
      case State::Written:
      case State::Overwritten:
        break;
    }
  }
};

ReplacingFiles::ReplacingFiles() = default;
ReplacingFiles::~ReplacingFiles() = default;

void ReplacingFiles::Write(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto pending = std::make_unique<Pending>();
  pending->target = path;
  if (!pending->targetClaim.TryTake(path)) ThrowCannotCreate(path, EBUSY);

  const std::string folder = FolderOf(path);
  bool folderSwept = false;
  for (const auto& other : pending_) folderSwept |= FolderOf(other->target) == folder;
  if (!folderSwept) RemoveStaleTemporaryFiles(folder);

  pending->CreateTemporary(folder);
  const int fd = pending->file.get();
  // The temporary file is private until it is complete; a stored picture is readable like any other file.
  if (::fchmod(fd, 0644) != 0) ThrowCannotCreate(path, errno);
  WriteAll(fd, bytes, path);
  if (::fsync(fd) != 0) ThrowCannotCreate(path, errno);
  pending_.push_back(std::move(pending));
}

void ReplacingFiles::Commit() {
  const auto undoAll = [this] {
    for (auto& pending : pending_) pending->Undo();
  };

  for (auto& pending : pending_)
    if (const int error = pending->CheckTarget()) ThrowCannotCreate(pending->target, error);

  // Nothing slow happens between the swaps, so that a crash finds a mixed set as rarely as can be; and the
  // first file goes in last, so that a crash between the swaps never takes it away from beside its
  // companions.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (const int error = (*it)->Swap()) {
      undoAll();
      ThrowCannotCreate((*it)->target, error);
    }
  }

  std::set<std::string> folders, flushed;
  for (auto& pending : pending_) folders.insert(FolderOf(pending->target));
  for (auto& pending : pending_) {
    const std::string folder = FolderOf(pending->target);
    if (!flushed.insert(folder).second) continue;
    if (const int error = FlushFolder(folder)) {
      undoAll();
      for (const auto& each : folders) FlushFolder(each);
      ThrowCannotCreate(pending->target, error);
    }
  }
  for (auto& pending : pending_) pending->committed = true;
}

void WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes) {
  ReplacingFiles files;
  files.Write(path, bytes);
  files.Commit();
}

bool IsTemporaryFileName(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporarySuffixLength || !name.starts_with(kTemporaryPrefix))
    return false;
  for (char c : name.substr(kTemporaryPrefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void RemoveStaleTemporaryFiles(const std::string& folder) {
  std::unique_ptr<DIR, CloseFolder> entries(::opendir(folder.c_str()));
  if (!entries) return;
  const int folderFd = ::dirfd(entries.get());
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (!IsTemporaryFileName(name)) continue;
    if (FilesBeingWritten::OfThisProcess().IsClaimed(folder + "/" + std::string(name))) continue;
    // Only plain files are opened: opening a device or a pipe of that name could itself do something.
    struct stat status {};
    if (::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    FileDescriptor file(::openat(folderFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A writer holds the lock as long as it lives; a file nobody locks was left by a writer that died.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(folderFd, entry->d_name, 0);
  }
}

}  // namespace rtl
