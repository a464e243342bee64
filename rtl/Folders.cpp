#include "rtl/Folders.h"

#include <sys/stat.h>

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

bool ForceFolders(const std::string& path) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceFolders(trimmed.substr(0, slash))) return false;
  return ::mkdir(trimmed.c_str(), 0777) == 0 || FolderExists(trimmed);
}

}  // namespace rtl
