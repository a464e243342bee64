#include "rtl/FileWriting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <utility>

#include "rtl/Exception.h"
#include "rtl/Folders.h"
#include "rtl/UniqueFd.h"

namespace rtl {

namespace {

constexpr std::string_view kTemporaryPrefix = ".upload-";
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr std::string_view kLockPrefix = ".upload-lock-";
constexpr std::string_view kBackupPrefix = ".upload-backup-";
constexpr std::size_t kNameHashLength = 16;

[[noreturn]] void ThrowCannotCreate(const std::string& path, int error) {
  throw CannotCreateFile(path, error);
}

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// The lock file's and the backup's names are made from the target's name by a fixed hash (FNV-1a, 64 bits),
// so that every process on every host finds the same ones, and so that they stay short whatever the length
// of the target's name. Two names of one folder with the same hash would only turn one writer away as busy.
std::string NameHash(std::string_view targetName) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : targetName) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  char digits[kNameHashLength + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

std::string LockFileNameFor(std::string_view targetName) {
  return std::string(kLockPrefix) + NameHash(targetName);
}

// Gives a file this process made exactly `mode`: the umask may have taken rights from it. Returns 0 or the
// error.
int SetFileMode(int fd, mode_t mode) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if ((status.st_mode & 07777) == mode) return 0;
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

// The two bytes of a lock file that are locked (open-file-description locks, which the kernel drops when
// the holder dies and which a network file system keeps on its server).
//   kPresenceByte: shared by every writer that is looking at the file, exclusive for the remover of a
//     leftover, so that a lock file is never removed under a writer that has opened it.
//   kWritingByte: exclusive for the one writer of the target.
constexpr off_t kPresenceByte = 0;
constexpr off_t kWritingByte = 1;
constexpr auto kRemoverPatience = std::chrono::seconds(5);

struct flock OneByte(off_t byte, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

// Takes a lock on one byte without waiting. Returns 0, or the error (EAGAIN when someone holds it).
int TryLockByte(int fd, off_t byte, short type) {
  struct flock range = OneByte(byte, type);
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

// Whether someone holds a lock on the byte that conflicts with `type`, without taking one.
bool IsByteLocked(int fd, off_t byte, short type) {
  struct flock range = OneByte(byte, type);
  return ::fcntl(fd, F_OFD_GETLK, &range) != 0 || range.l_type != F_UNLCK;
}

// Whether `fd` is still the file `name` in the folder: a remover or an earlier writer may have unlinked it
// between the opening and the locking, and a lock on a file without a name guards nothing.
bool StillNamed(int fd, int folderFd, const std::string& name) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
         ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens the lock file `name` in the folder, making it with `mode` when there is none. Returns the descriptor,
// or -1 with errno.
int OpenLockFile(int folderFd, const std::string& name, mode_t mode) {
  for (;;) {
    UniqueFd made(::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (made) {
      if (const int error = SetFileMode(made.Get(), mode)) {
        ::unlinkat(folderFd, name.c_str(), 0);
        errno = error;
        return -1;
      }
      return made.Release();
    }
    if (errno != EEXIST) return -1;
    // One left by a writer that died, or held by another: taken as it is. Gone meanwhile: made anew.
    const int opened = ::openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (opened >= 0 || errno != ENOENT) return opened;
  }
}

// The right to write one target, held by one writer in any process on any host sharing the folder: a lock
// file beside the target, removed by the writer when it is done. A writer that dies leaves the file but
// not the lock; the next writer of that target takes it over, and the next write to the folder removes it.
class TargetLock {
 public:
  TargetLock() = default;
  ~TargetLock() { Drop(); }
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  // Takes the target `targetName` in the folder, which stays open while the lock is held. Returns 0 when
  // taken, EBUSY when another writer holds the target, or the error that kept the lock file from being made.
  int TryTake(int folderFd, const std::string& targetName, mode_t mode) {
    const std::string name = LockFileNameFor(targetName);
    // A new try is needed only when a remover or a finishing writer unlinked the file at that moment. A
    // remover holds the file for the few system calls of the removal; one that has stalled there (a file
    // server that does not answer) turns the writer away after a while.
    const auto deadline = std::chrono::steady_clock::now() + kRemoverPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      UniqueFd opened(OpenLockFile(folderFd, name, mode));
      if (opened.Get() < 0) return errno;
      const int presence = TryLockByte(opened.Get(), kPresenceByte, F_RDLCK);
      if (presence == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (presence != 0) return presence;
      if (const int writing = TryLockByte(opened.Get(), kWritingByte, F_WRLCK)) {
        if (writing != EAGAIN) return writing;
        if (StillNamed(opened.Get(), folderFd, name)) return EBUSY;
        continue;
      }
      if (!StillNamed(opened.Get(), folderFd, name)) continue;
      folderFd_ = folderFd;
      name_ = name;
      fd_.Reset(opened.Release());
      return 0;
    }
    return EBUSY;
  }

  // Unlinks the file while the lock is still held, so that no writer takes a lock on it that is not kept.
  // False when the file stays.
  bool Drop() {
    if (fd_.Get() < 0) return true;
    const bool removed = ::unlinkat(folderFd_, name_.c_str(), 0) == 0 || errno == ENOENT;
    fd_.Reset(-1);
    name_.clear();
    return removed;
  }

 private:
  int folderFd_ = -1;  // not owned: the folder stays open while the lock is held
  std::string name_;
  UniqueFd fd_;
};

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
int FlushFolder(int folderFd) {
  return ::fsync(folderFd) == 0 ? 0 : errno;
}

}  // namespace

// One file of the set: its target, and the temporary file that holds the new bytes until the commit and the
// earlier file after it.
struct ReplacingFiles::Pending {
  enum class State {
    Written,    // the temporary file holds the new bytes; the target is untouched
    Exchanged,  // the new bytes are the target; the earlier file is at the temporary name
    Placed,     // the new bytes are the target, which did not exist before; the temporary name is free
    BackedUp,   // the new bytes are the target; the earlier file is at the backup name (no exchange)
    Replaced,   // the new bytes are the target; the earlier file's backup is removed, nothing to put back
  };

  UniqueFd folder;         // a descriptor of its own of the target's folder
  std::string folderPath;  // for messages and the sweeps
  std::string name;        // the target's name in the folder
  std::string target;      // its path, for messages
  std::string temporary;   // the temporary file's name in the folder
  std::string backup;      // the backup's name in the folder
  TargetLock targetLock;
  // Open, and locked, until the set is done: the lock tells other processes the temporary file is in use.
  UniqueFd file;
  // The earlier file, locked in the same way from before the exchange that puts it at the temporary name,
  // where it waits until the set is done and may have to go back: a sweep or a store check meanwhile must
  // not take it for a temporary file that a dead writer left.
  UniqueFd earlier;
  State state = State::Written;
  bool temporaryExists = false;
  bool committed = false;

  ~Pending() { Release(); }

  // Removes what the temporary name holds (the new bytes that did not go in, or the earlier file once the
  // set is in), closes the temporary file and gives up the target. An earlier file that could not be put
  // back is left at the temporary name. False when a file that was to go stays.
  bool Release() {
    bool removed = true;
    if (temporaryExists && (state == State::Written || committed)) {
      removed = ::unlinkat(folder.Get(), temporary.c_str(), 0) == 0 || errno == ENOENT;
      temporaryExists = false;
    }
    file.Reset(-1);
    earlier.Reset(-1);
    return targetLock.Drop() && removed;
  }

  void CreateTemporary(mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string candidate = std::string(kTemporaryPrefix) + RandomSuffix();
      UniqueFd opened(::openat(folder.Get(), candidate.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (opened.Get() < 0) {
        const int error = errno;
        if (error == EEXIST) continue;
        ThrowCannotCreate(target, error);
      }
      // A remover in another process may have opened the new file before it was locked and may remove it;
      // another name is then tried. Where the file system has no locks, no remover removes anything.
      const bool lostToRemover = ::flock(opened.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      struct stat status {};
      if (lostToRemover || (::fstat(opened.Get(), &status) == 0 && status.st_nlink == 0)) continue;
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
    struct stat status {};
    if (::fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
      return EISDIR;
    return 0;
  }

  // A backup of the target found while this writer holds the target's lock was left by a writer that died
  // in the middle of its set, which was never answered as stored: it is the earlier file, and goes back
  // before anything else happens, so that this set's backup never takes its place. Returns 0 or the error.
  int PutBackLeftBackup() const {
    if (::renameat(folder.Get(), backup.c_str(), folder.Get(), name.c_str()) == 0 || errno == ENOENT)
      return 0;
    return errno;
  }

  // Locks the earlier file (a plain file at the target's name) for as long as the set is under way; a
  // lock that cannot be had leaves it as unlocked as a dead writer's file.
  void LockEarlier() {
    struct stat status {};
    if (::fstatat(folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      return;
    earlier.Reset(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (earlier.Get() >= 0) ::flock(earlier.Get(), LOCK_EX | LOCK_NB);
  }

  // Puts the new file in place of the target. Returns 0 or the error.
  int Swap() {
    if (::renameat2(folder.Get(), temporary.c_str(), folder.Get(), name.c_str(), RENAME_EXCHANGE) == 0) {
      state = State::Exchanged;
      return 0;
    }
    const int exchangeError = errno;
    if (exchangeError == ENOENT) return Place();
    if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != EOPNOTSUPP)
      return exchangeError;
    return SwapThroughBackup();
  }

  // Where the file system cannot exchange two files (NFS, SMB): the earlier file is first renamed to the
  // backup name beside it, so that it can be put back. Both renames are in the target's folder, whose
  // changes the file systems concerned keep in their order (a file server does each before it answers, a
  // journalling file system commits a folder's changes in order): a crash finds the earlier file at the
  // target's name or at the backup's, never lost.
  int SwapThroughBackup() {
    const int at = folder.Get();
    if (::renameat(at, name.c_str(), at, backup.c_str()) != 0) return errno == ENOENT ? Place() : errno;
    if (::renameat(at, temporary.c_str(), at, name.c_str()) != 0) {
      const int error = errno;
      // What cannot be put back stays at the backup name, for the store check.
      ::renameat(at, backup.c_str(), at, name.c_str());
      return error;
    }
    temporaryExists = false;
    state = State::BackedUp;
    return 0;
  }

  // The new file where there was none.
  int Place() {
    if (::renameat(folder.Get(), temporary.c_str(), folder.Get(), name.c_str()) != 0) return errno;
    temporaryExists = false;
    state = State::Placed;
    return 0;
  }

  // The backup is no longer needed once the whole set is in place. Returns 0 or the error.
  int RemoveBackup() {
    if (state != State::BackedUp) return 0;
    if (::unlinkat(folder.Get(), backup.c_str(), 0) != 0 && errno != ENOENT) return errno;
    state = State::Replaced;
    return 0;
  }

  // Puts the earlier file back where it can: the new file goes to the temporary name, which is then removed,
  // or is replaced by the backup. An earlier file that cannot be put back stays at the temporary or backup
  // name.
  void Undo() {
    switch (state) {
      case State::Exchanged:
        if (::renameat2(folder.Get(), temporary.c_str(), folder.Get(), name.c_str(), RENAME_EXCHANGE) == 0)
          state = State::Written;
        break;
      case State::Placed:
        if (::unlinkat(folder.Get(), name.c_str(), 0) == 0) state = State::Written;
        break;
      case State::BackedUp:
        if (::renameat(folder.Get(), backup.c_str(), folder.Get(), name.c_str()) == 0) state = State::Written;
        break;
      case State::Written:
      case State::Replaced:
        break;
    }
  }
};

void LeftoverSweeps::SweepOnce(const OpenFolder& folder) {
  {
    MutexLock lock(mutex_);
    if (!swept_.insert(folder.Path()).second) return;
    order_.push_back(folder.Path());
    while (order_.size() > capacity_) {
      swept_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Outside the lock: writers to other folders do not wait for this listing.
  RemoveStaleTemporaryFiles(folder);
}

void LeftoverSweeps::Forget(const std::string& folderPath) {
  MutexLock lock(mutex_);
  swept_.erase(folderPath);
}

ReplacingFiles::ReplacingFiles(mode_t fileMode, LeftoverSweeps* sweeps)
    : fileMode_(fileMode), sweeps_(sweeps) {}

ReplacingFiles::~ReplacingFiles() {
  for (auto& pending : pending_) Release(*pending);
}

void ReplacingFiles::Release(Pending& pending) {
  if (!pending.Release() && sweeps_) sweeps_->Forget(pending.folderPath);
}

void ReplacingFiles::Write(const OpenFolder& folder, const std::string& name,
                           std::span<const std::uint8_t> bytes) {
  auto pending = std::make_unique<Pending>();
  pending->folderPath = folder.Path();
  pending->name = name;
  pending->target = folder.Path() + "/" + name;
  pending->backup = BackupFileNameFor(name);
  const std::string& path = pending->target;
  pending->folder.Reset(::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0));
  if (!pending->folder) ThrowCannotCreate(path, errno);
  if (const int error = pending->targetLock.TryTake(pending->folder.Get(), name, fileMode_))
    ThrowCannotCreate(path, error);

  try {
    bool folderSwept = false;
    for (const auto& other : pending_) folderSwept |= other->folderPath == folder.Path();
    if (!folderSwept) {
      if (sweeps_)
        sweeps_->SweepOnce(folder);
      else
        RemoveStaleTemporaryFiles(folder);
    }

    // Made with the file's mode, never more, so that the bytes are no more readable while written than once
    // stored.
    pending->CreateTemporary(fileMode_);
    const int fd = pending->file.Get();
    if (const int error = SetFileMode(fd, fileMode_)) ThrowCannotCreate(path, error);
    WriteAll(fd, bytes, path);
    if (::fsync(fd) != 0) ThrowCannotCreate(path, errno);
  } catch (...) {
    Release(*pending);
    throw;
  }
  pending_.push_back(std::move(pending));
}

void ReplacingFiles::Commit() {
  // Each folder of the set once, by its path, with one of its descriptors.
  std::map<std::string, int> folders;
  for (auto& pending : pending_) folders.emplace(pending->folderPath, pending->folder.Get());
  // Puts back what was replaced, flushes the folders, and reports the failure for `target`.
  const auto fail = [&](const std::string& target, int error) {
    for (auto& pending : pending_) pending->Undo();
    for (const auto& [path, fd] : folders) FlushFolder(fd);
    ThrowCannotCreate(target, error);
  };
  const auto flushFolders = [&] {
    for (const auto& [path, fd] : folders)
      if (const int error = FlushFolder(fd)) {
        for (auto& pending : pending_)
          if (pending->folderPath == path) fail(pending->target, error);
      }
  };

  for (auto& pending : pending_) {
    if (const int error = pending->CheckTarget()) ThrowCannotCreate(pending->target, error);
    if (const int error = pending->PutBackLeftBackup()) ThrowCannotCreate(pending->target, error);
    pending->LockEarlier();
  }

  // Nothing slow happens between the swaps, so that a crash finds a mixed set as rarely as can be; and the
  // first file goes in last, so that a crash between the swaps never takes it away from beside its
  // companions.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
    if (const int error = (*it)->Swap()) fail((*it)->target, error);
  flushFolders();

  // Without an exchange, the earlier files wait at their backup names until the whole set is in place on
  // the disk; they go in the order the set went in, the first file's last, so that a failure here leaves at
  // worst new copies beside the earlier photograph. Their removal is on the disk before the set is answered
  // as stored: a backup found after a crash always belongs to a set that was not.
  bool removedBackups = false;
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    removedBackups |= (*it)->state == Pending::State::BackedUp;
    if (const int error = (*it)->RemoveBackup()) fail((*it)->target, error);
  }
  if (removedBackups) flushFolders();
  for (auto& pending : pending_) pending->committed = true;
}

void WriteFileReplacing(const OpenFolder& folder, const std::string& name,
                        std::span<const std::uint8_t> bytes, mode_t fileMode) {
  ReplacingFiles files(fileMode);
  files.Write(folder, name, bytes);
  files.Commit();
}

EInOutError CannotCreateFile(const std::string& path, int errorNumber) {
  return EInOutError("ファイル \"" + path + "\" を作成できません。" + SystemErrorText(errorNumber),
                     errorNumber);
}

namespace {

bool IsOfForm(std::string_view name, std::string_view prefix, std::size_t suffixLength, bool hexOnly) {
  if (name.size() != prefix.size() + suffixLength || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    const bool digit = c >= '0' && c <= '9';
    const bool valid =
        hexOnly ? digit || (c >= 'a' && c <= 'f') : digit || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!valid) return false;
  }
  return true;
}

enum class LockFileState { Held, Left, Removed };

// Whether the lock file `name` is a leftover: no writer has it open for its target. With `remove`, it is
// removed then, the presence byte held meanwhile, so that a writer that opens it now sees it go and makes a
// new one; a file that cannot be taken so counts as held.
LockFileState LeftoverLockFile(int folderFd, const char* name, bool remove) {
  UniqueFd file(::openat(folderFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    return LockFileState::Held;
  // A file a writer holds is passed by without a lock of the remover's, which would hold up other writers.
  if (IsByteLocked(file.Get(), kPresenceByte, F_WRLCK)) return LockFileState::Held;
  if (!remove) return LockFileState::Left;
  if (TryLockByte(file.Get(), kPresenceByte, F_WRLCK) != 0) return LockFileState::Held;
  struct stat named {};
  if (::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != status.st_dev ||
      named.st_ino != status.st_ino)
    return LockFileState::Held;  // gone or made anew meanwhile: a writer's
  return ::unlinkat(folderFd, name, 0) == 0 ? LockFileState::Removed : LockFileState::Left;
}

// The temporary and lock files in `folder` that no writer holds; with `remove`, removes them. Only plain
// files changed before `changedBefore` count.
std::vector<StaleFile> StaleFiles(const OpenFolder& folder, bool remove,
                                  std::chrono::system_clock::time_point changedBefore) {
  std::vector<StaleFile> stale;
  // The listing gets a descriptor of its own: closedir closes it, and reading moves its position.
  UniqueFd own(::openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return stale;
  std::unique_ptr<DIR, CloseFolder> entries(::fdopendir(own.Get()));
  if (!entries) return stale;
  own.Release();
  const int folderFd = ::dirfd(entries.get());
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (!IsTemporaryFileName(name) && !IsLockFileName(name)) continue;
    // Only plain files are opened: opening a device or a pipe of that name could itself do something.
    struct stat status {};
    if (::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    if (std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec) >= changedBefore) continue;
    if (IsLockFileName(name)) {
      const LockFileState state = LeftoverLockFile(folderFd, entry->d_name, remove);
      if (state != LockFileState::Held) stale.push_back({std::string(name), state == LockFileState::Removed});
      continue;
    }
    UniqueFd file(::openat(folderFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A writer holds the lock as long as it lives, also on the earlier file an exchange put at its temporary
    // name; a file nobody locks was left by a writer that died.
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    // One that went meanwhile (its writer's own removal) was not a leftover.
    if (::fstat(file.Get(), &status) != 0 || status.st_nlink == 0) continue;
    stale.push_back({std::string(name), remove && ::unlinkat(folderFd, entry->d_name, 0) == 0});
  }
  return stale;
}

// A writer makes its temporary or lock file and locks it right after: a file changed this recently may be
// one that is not locked yet, and is not told as a leftover.
constexpr auto kSettlingTime = std::chrono::seconds(10);

}  // namespace

bool IsTemporaryFileName(std::string_view name) {
  return IsOfForm(name, kTemporaryPrefix, kTemporarySuffixLength, false);
}

bool IsLockFileName(std::string_view name) {
  return IsOfForm(name, kLockPrefix, kNameHashLength, true);
}

bool IsBackupFileName(std::string_view name) {
  return IsOfForm(name, kBackupPrefix, kNameHashLength, true);
}

bool IsWritersOwnFileName(std::string_view name) {
  return IsTemporaryFileName(name) || IsLockFileName(name) || IsBackupFileName(name);
}

std::string BackupFileNameFor(std::string_view targetName) {
  return std::string(kBackupPrefix) + NameHash(targetName);
}

namespace {

// Puts the backup of `name` back in place of it and flushes the folder. False when there is no backup.
bool PutBackBackupOf(const OpenFolder& folder, const std::string& name) {
  const int at = folder.Fd();
  if (::renameat(at, BackupFileNameFor(name).c_str(), at, name.c_str()) != 0) {
    if (errno == ENOENT) return false;
    ThrowCannotCreate(folder.Path() + "/" + name, errno);
  }
  if (const int error = FlushFolder(at)) ThrowCannotCreate(folder.Path() + "/" + name, error);
  return true;
}

}  // namespace

bool RestoreBackup(const OpenFolder& folder, const std::string& name, mode_t fileMode) {
  TargetLock lock;
  if (const int error = lock.TryTake(folder.Fd(), name, fileMode))
    ThrowCannotCreate(folder.Path() + "/" + name, error);
  return PutBackBackupOf(folder, name);
}

void RemoveStaleTemporaryFiles(const OpenFolder& folder) {
  StaleFiles(folder, true, std::chrono::system_clock::time_point::max());
}

std::vector<StaleFile> StaleTemporaryFiles(const OpenFolder& folder, bool remove) {
  return StaleFiles(folder, remove, std::chrono::system_clock::now() - kSettlingTime);
}

struct TargetHold::Lock {
  TargetLock lock;
};

TargetHold::TargetHold() = default;
TargetHold::~TargetHold() = default;

int TargetHold::TryTake(const OpenFolder& folder, const std::string& name, mode_t fileMode) {
  auto lock = std::make_unique<Lock>();
  if (const int error = lock->lock.TryTake(folder.Fd(), name, fileMode)) return error;
  lock_ = std::move(lock);
  return 0;
}

bool TargetHold::PutBackBackup(const OpenFolder& folder, const std::string& name) const {
  if (!lock_) ThrowCannotCreate(folder.Path() + "/" + name, EBUSY);
  return PutBackBackupOf(folder, name);
}

}  // namespace rtl
