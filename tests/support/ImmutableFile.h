#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "rtl/UniqueFd.h"

namespace testing_support {

// Marks a file immutable (chattr +i) while it lives: nothing, root included, can then replace, rename or
// remove it, which makes a rename over it fail for real. Needs the right to set the mark and a file system
// that keeps it (ext4, tmpfs since Linux 6.0); made() tells whether it is set, reason() why not.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::filesystem::path& path) : path_(path) { made_ = SetMark(true); }
  ~ImmutableFile() {
    if (made_) SetMark(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool made() const { return made_; }
  const std::string& reason() const { return reason_; }

 private:
  bool SetMark(bool on) {
    const rtl::UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      reason_ = std::strerror(errno);
      return false;
    }
    int flags = 0;
    bool done = ::ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(file.Get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!done) reason_ = std::string("the file cannot be made immutable: ") + std::strerror(errno);
    return done;
  }

  std::filesystem::path path_;
  bool made_ = false;
  std::string reason_;
};

}  // namespace testing_support
