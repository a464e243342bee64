/*
 * Watches the picture store's root and turns its state into one of the Look states. Configure
 * stores the settings, clears the remembered device and calls Check, so the first usable look pins
 * the root's device number. Check and OpenForFiling both go through Judge, which maps the system's
 * error to a state and compares the device under the mutex. ThrowUnlessReady turns any state but
 * Ready into rtl::EInOutError.
 */
#include "data/PictureRoot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "rtl/Exception.h"
#include "rtl/Folders.h"

namespace data {

void PictureRoot::Configure(const std::string& outputPath, bool requireMount, bool groupWritable) {
  outputPath_ = outputPath;
  path_ = outputPath.empty() ? "/" : outputPath;
  requireMount_ = requireMount;
  modes_ = ModesFor(path_, groupWritable);
  {
    rtl::MutexLock lock(mutex_);
    // Clearing the device lets a new configuration take the root's file system afresh instead of
    // comparing with the old one.
    device_.reset();
  }
  Check();
}

bool PictureRoot::SharedByGroup(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  // Both the set-group-ID bit and all three group bits are needed: mode 2770 counts, 2750 does
  // not.
  return (status.st_mode & S_ISGID) && (status.st_mode & S_IRWXG) == S_IRWXG;
}

rtl::StoreModes PictureRoot::ModesFor(const std::string& path, bool groupWritable) {
  return groupWritable || SharedByGroup(path.empty() ? "/" : path) ? rtl::kGroupWritableModes
                                                                   : rtl::kPrivateModes;
}

PictureRoot::Look PictureRoot::Check() {
  return Judge(rtl::LookAtFolder(path_));
}

PictureRoot::Look PictureRoot::Judge(const rtl::FolderOnDisk& folder) {
  if (folder.error == ENOENT) return {State::Missing, folder.error};
  if (folder.error == ENOTDIR) return {State::NotAFolder, folder.error};
  // Errors are judged before the device, so a root that cannot be looked at never pins device_.
  if (folder.error != 0) return {State::Unreachable, folder.error};
  rtl::MutexLock lock(mutex_);
  // A changed device is reported before a missing mount, and is never overwritten.
  if (device_ && *device_ != folder.device) return {State::OtherFileSystem, 0};
  if (requireMount_ && !folder.mountPoint) return {State::NotMounted, 0};
  // The first ready look records the device; later ones only confirm it.
  device_ = folder.device;
  return {State::Ready, 0};
}

void PictureRoot::Require() {
  ThrowUnlessReady(Check());
}

rtl::OpenFolder PictureRoot::OpenForFiling() {
  // The judgement is made on this descriptor, so filing happens in the very folder judged; a
  // failed open is judged by its errno.
  rtl::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  rtl::FolderOnDisk folder;
  if (fd)
    folder = rtl::LookAtFolder(fd.Get());
  else
    folder.error = errno;
  ThrowUnlessReady(Judge(folder));
  // The open folder carries the setting as given, which the day folders' paths begin with, not
  // path_.
  return rtl::OpenFolder(std::move(fd), outputPath_);
}

void PictureRoot::ThrowUnlessReady(const Look& look) const {
  const std::string root = "保存先 \"" + path_ + "\" ";
  switch (look.state) {
    case State::Ready:
      return;
    case State::Missing:
      throw rtl::EInOutError(root + "が見つかりません (管理者が作成します)。" +
                             rtl::SystemErrorText(look.error));
    case State::NotAFolder:
      throw rtl::EInOutError(root + "はフォルダではありません。" + rtl::SystemErrorText(look.error));
    case State::Unreachable:
      throw rtl::EInOutError(root + "を調べられません。" + rtl::SystemErrorText(look.error));
    case State::OtherFileSystem:
      throw rtl::EInOutError(root +
                             "は起動時と別のファイルシステムに変わりました (マウントが外れたか、別にマウント"
                             "されました)。正しくマウントした後、サービスを再起動してください");
    case State::NotMounted:
      throw rtl::EInOutError(root + "はマウントポイントではありません ([Picture] RequireMount=yes)");
  }
}

std::string PictureRoot::StateText(const Look& look) {
  switch (look.state) {
    case State::Ready:
      return "使用できます";
    case State::Missing:
      return "見つかりません";
    case State::NotAFolder:
      return "フォルダではありません";
    case State::Unreachable:
      return "調べられません (" + rtl::SystemErrorText(look.error) + ")";
    case State::OtherFileSystem:
      return "別のファイルシステムに変わりました";
    case State::NotMounted:
      return "マウントされていません";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace data
