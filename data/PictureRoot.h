#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rtl/FolderWalk.h"
#include "rtl/Folders.h"
#include "rtl/Mutex.h"

namespace data {

// The folder the picture store lives in. An administrator makes it (or mounts a share there); an upload
// makes the folders below it, never the root itself: a root that is missing, or that has become another
// file system than the one it was when the service started (a share unmounted, or one mounted over it),
// refuses every upload, so that photographs never land unseen in a bare local folder under a mount point.
// With RequireMount, the root must moreover be the root of a mounted file system.
//
// The file system the root is on (its device number) is taken when the data module is configured at
// start-up; when the root is not usable then, the first time it is. A share mounted again afterwards usually
// has a device number of its own: the service takes it as the root's after a restart. The number tells
// neither a bind mount of a folder of the same file system nor a file system mounted anew that the kernel
// gave the number of the one before; RequireMount sees any mount (the kernel's own word, see
// rtl::LookAtFolder).
//
// An empty OutputPath files under the file system's root ("/ID…"); that root is then "/".
class PictureRoot {
 public:
  enum class State {
    Ready,
    Missing,          // no folder of that name
    NotAFolder,       // a file or something else of that name
    Unreachable,      // cannot be looked at (no right to, a file server that fails)
    OtherFileSystem,  // not on the file system it was on when first seen
    NotMounted,       // RequireMount, and no file system is mounted there
  };
  struct Look {
    State state = State::Missing;
    int error = 0;  // the system's error for Missing, NotAFolder, Unreachable
  };

  // The root of `outputPath`; takes the file system it is on when it is usable now. With `groupWritable`,
  // or a root made for a group to share (see SharedByGroup), what uploads make may be written by the root's
  // group too.
  void Configure(const std::string& outputPath, bool requireMount, bool groupWritable = false);

  // Whether the folder `path` is made for its group to share what is filed in it: the group may write there
  // and the set-group-ID bit hands the group on to what is made in it (2770, as the package makes the
  // store), so that a desktop operator of that group and the service each write in what the other made.
  static bool SharedByGroup(const std::string& path);
  // The modes of what is made below the root at `path`: the group's too with `groupWritable` or when the
  // root is shared by its group; otherwise the service's own (the group reads).
  static rtl::StoreModes ModesFor(const std::string& path, bool groupWritable);

  // The setting as given, which the day folders' paths begin with.
  const std::string& OutputPath() const { return outputPath_; }
  // The folder that is the root: OutputPath, or "/" when that is empty.
  const std::string& Path() const { return path_; }
  bool RequireMount() const { return requireMount_; }
  // The modes of the folders and files that uploads make below the root.
  rtl::StoreModes Modes() const { return modes_; }

  // The root's state at the moment of asking. Safe from any thread.
  Look Check();
  // Throws rtl::EInOutError, naming the root and why, unless the root is ready for filing.
  void Require();
  // The root held open for filing below it, once it is ready (judged on the folder opened, so that what is
  // filed goes where the judgement was made). Throws as Require does.
  rtl::OpenFolder OpenForFiling();

  // A short text for the state, for the status page: "使用できます", "見つかりません", ...
  static std::string StateText(const Look& look);

 private:
  std::string outputPath_;
  std::string path_ = "/";
  bool requireMount_ = false;
  rtl::StoreModes modes_ = rtl::kPrivateModes;
  rtl::Mutex mutex_;
  // The file system the root was on when first usable.
  std::optional<std::uint64_t> device_ GUARDED_BY(mutex_);

  Look Judge(const rtl::FolderOnDisk& folder);
  void ThrowUnlessReady(const Look& look) const;
};

}  // namespace data
