#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// A new empty folder of its own under the system's temporary folder ("/tmp/<name>-XXXXXX"), removed with
// everything in it when the helper goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name) {
    const std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data()))
      throw std::filesystem::filesystem_error("cannot make a scratch folder", pattern,
                                              std::error_code(errno, std::generic_category()));
    path_ = text.data();
    // As open as a folder made the usual way: programs the tests start may run as another user.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~ScratchFolder() {
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }
  // Leaves the folder where it is, for someone to look into after a failure.
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace testing_support
