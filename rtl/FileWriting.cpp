#include "rtl/FileWriting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "rtl/Exception.h"
#include "rtl/Folders.h"

namespace rtl {

namespace {

[[noreturn]] void ThrowCannotCreate(const std::string& path, int error) {
  throw EInOutError("ファイル \"" + path + "\" を作成できません。" + SystemErrorText(error));
}

// The files of this process that are being written at the moment: the stand-in for an exclusive open,
// which keeps a second writer of the same file out while the first one is busy.
class FilesBeingWritten {
 public:
  bool TryClaim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.insert(path).second;
  }
  void Release(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

FilesBeingWritten& TheFilesBeingWritten() {
  static FilesBeingWritten files;
  return files;
}

class FileClaim {
 public:
  explicit FileClaim(const std::string& path) : path_(path) {
    if (!TheFilesBeingWritten().TryClaim(path_)) ThrowCannotCreate(path_, EBUSY);
  }
  ~FileClaim() { TheFilesBeingWritten().Release(path_); }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;

 private:
  const std::string& path_;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file can carry a late write error.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it has been renamed to its target.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes) {
  FileClaim claim(path);
  const std::string folder = FolderOf(path);

  std::string pattern = folder + "/.upload-XXXXXX";
  FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) ThrowCannotCreate(path, errno);
  TemporaryFile temporary(pattern);
  // mkostemp makes the file private to its owner; a stored picture is readable like any other file.
  if (::fchmod(file.get(), 0644) != 0) ThrowCannotCreate(path, errno);

  const std::uint8_t* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(file.get(), next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowCannotCreate(path, errno);
    }
    next += written;
    left -= std::size_t(written);
  }
  if (::fsync(file.get()) != 0) ThrowCannotCreate(path, errno);
  if (file.Close() != 0) ThrowCannotCreate(path, errno);
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) ThrowCannotCreate(path, errno);
  temporary.Keep();

  // The rename itself is on the disk only once the folder is.
  FileDescriptor folderHandle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderHandle.get() < 0 || ::fsync(folderHandle.get()) != 0) ThrowCannotCreate(path, errno);
}

}  // namespace rtl
