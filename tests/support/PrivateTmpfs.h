#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testing_support {

// A small tmpfs over `folder`, mounted in a mount namespace of the calling thread's own: the rest of the
// machine never sees it, and it goes with the thread even if the test dies. Processes forked by the thread
// see it too. Needs the right to mount (root); mounted() tells whether it is there, reason() why not.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const std::filesystem::path& folder, const std::string& options) : folder_(folder) {
    if (::unshare(CLONE_NEWNS) != 0) {
      reason_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason_ = std::string("mounts cannot be made private: ") + std::strerror(errno);
    } else if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~PrivateTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace testing_support
