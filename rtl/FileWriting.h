#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rtl/FolderWalk.h"
#include "rtl/Mutex.h"

namespace rtl {

class EInOutError;

// Which folders this process has swept of leftovers, so that each is swept the first time the process
// writes there, not at every write: listing a day folder of tens of thousands of files at every upload
// costs more than the upload itself. A leftover comes from a writer that died (a process before this one,
// whose folders this one sweeps at its first write to each) or one that could not remove its own files (this
// process: that folder is swept again at its next write). Leftovers of another process that is still
// running and has not written to the folder since wait for the store check; they hold no name a writer
// needs. Remembers at most `capacity` folders, forgetting the longest remembered first (swept again at their
// next write). Safe from any thread.
class LeftoverSweeps {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;
  explicit LeftoverSweeps(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Sweeps `folder` (RemoveStaleTemporaryFiles) unless it was swept since it was last forgotten. Folders are
  // told apart by their paths.
  void SweepOnce(const OpenFolder& folder);
  // Something of this process stays in the folder of that path: it is swept again at the next write there.
  void Forget(const std::string& folderPath);

 private:
  const std::size_t capacity_;
  Mutex mutex_;
  std::unordered_set<std::string> swept_ GUARDED_BY(mutex_);
  std::deque<std::string> order_ GUARDED_BY(mutex_);  // the oldest first; may hold names forgotten since
};

// Files that replace their namesakes together or not at all.
//
// Each file is written in a folder held open (OpenFolder), and every name is made, renamed and removed
// relative to that folder's descriptor: a link put in place of the folder meanwhile cannot take the files
// elsewhere. The files, their temporary and lock files are made with the given mode (exactly that, whatever
// the umask) and never have more.
//
// Write() puts each file's bytes in a temporary file in the target's folder and flushes it to the disk; no
// target is touched yet. Commit() then swaps the temporary files into place one right after the other, the
// first file written last, and flushes the folders. A failure in Write() leaves every target as it was; a
// failure in Commit() puts back what it had already replaced, so the earlier files are again in place.
// Temporary files that are not committed are removed when the set is destroyed.
//
// Only a crash during the swaps (a few system calls without any waiting) can leave a mixed set: the later
// files new, the first file still the earlier one. The first file is therefore the one the others are made
// from, which a crash thus never replaces without its companions.
//
// A swap exchanges the new file and the earlier one in one step (renameat2 with RENAME_EXCHANGE). Where the
// file system cannot (NFS, SMB), each earlier file is first renamed to its backup name beside the target
// (BackupFileNameFor), the new file is renamed into place, and the backups are removed, and that removal
// flushed, only once the whole set is in place; a failure before puts the backups back. A crash in between
// leaves backups, which the store check (or the next writer of that target) puts back: the earlier set.
//
// A target that another writer, in this or any other process on any host sharing the folder, is writing at
// the same moment cannot be written (as with an exclusive open): each writer holds a lock on a lock file
// beside the target (".upload-lock-" + a hash of the target's name) until the set is done, and removes the
// file then. The locks are open-file-description locks, which the kernel (or the file server, for a network
// file system) drops when the holder dies, so a killed writer never blocks a file; the lock file it leaves
// is taken over by the next writer of that target, or removed by a later sweep of the folder (below). Every
// failure throws EInOutError `ファイル "path" を作成できません。reason` (CannotCreateFile) for the file
// concerned, its path being the folder's path and the file's name.
//
// Leftovers of a writer that died (its temporary and lock files) are swept from each folder before a file is
// written there: at every set when no LeftoverSweeps is given, else as that tells.
class ReplacingFiles {
 public:
  explicit ReplacingFiles(mode_t fileMode, LeftoverSweeps* sweeps = nullptr);
  ~ReplacingFiles();
  ReplacingFiles(const ReplacingFiles&) = delete;
  ReplacingFiles& operator=(const ReplacingFiles&) = delete;

  // The folder stays open at least until the set is destroyed.
  void Write(const OpenFolder& folder, const std::string& name, std::span<const std::uint8_t> bytes);
  void Commit();

 private:
  struct Pending;
  // Removes what `pending` holds and tells the sweeps when something stays.
  void Release(Pending& pending);
  mode_t fileMode_;
  LeftoverSweeps* sweeps_;
  std::vector<std::unique_ptr<Pending>> pending_;
};

// A single file written as a set of one.
void WriteFileReplacing(const OpenFolder& folder, const std::string& name,
                        std::span<const std::uint8_t> bytes, mode_t fileMode);

// The failure of writing the file `path`: `ファイル "path" を作成できません。reason`.
EInOutError CannotCreateFile(const std::string& path, int errorNumber);

// The form of the temporary files: "." + "upload-" + six letters or digits.
bool IsTemporaryFileName(std::string_view name);
// The form of the lock files: "." + "upload-lock-" + sixteen lower-case hexadecimal digits.
bool IsLockFileName(std::string_view name);
// The form of the backups: "." + "upload-backup-" + sixteen lower-case hexadecimal digits.
bool IsBackupFileName(std::string_view name);
// Any of the three forms. Names of these forms are the writer's own; a file name from outside must not take
// them.
bool IsWritersOwnFileName(std::string_view name);

// Where the file system cannot exchange two files in one step (NFS, SMB), a file being replaced is first
// renamed to a backup in its folder, named after the target's name by the same hash as its lock file; the
// backup is removed once the whole set is in place, and put back when the set fails. A backup found later
// was left by a writer that died in the middle of a set that was never answered as stored: putting it back
// gives the earlier file again. The backup name of a target name (a name without a folder):
std::string BackupFileNameFor(std::string_view targetName);
// Puts the backup of the file `name` in `folder` back in place of the file, holding the file's lock meanwhile
// (its lock file made with `fileMode`), and flushes the folder. False when there is no backup. Throws
// EInOutError `ファイル "path" を作成できません。reason` when another writer holds the file or the backup
// cannot be put back.
bool RestoreBackup(const OpenFolder& folder, const std::string& name, mode_t fileMode);

// Removes the temporary and lock files in `folder` that no writer holds any more, those left by a process
// that ended in the middle of writing. What this or another process is writing is left alone, and so are
// backups, which hold earlier files. Housekeeping only: what cannot be removed stays, and nothing is
// reported.
void RemoveStaleTemporaryFiles(const OpenFolder& folder);

// The right to write `target` held as a writer holds it while it writes a set, for work on a stored file
// that no writer may meet halfway (the store check reading a photograph and remaking its copies): while it is
// held, a writer of the target in any process sharing the folder fails as busy, as two writers do.
class TargetHold {
 public:
  TargetHold();
  ~TargetHold();
  TargetHold(const TargetHold&) = delete;
  TargetHold& operator=(const TargetHold&) = delete;

  // Takes the target `name` in `folder`, which stays open while the hold is held. Returns 0 when held,
  // EBUSY when a writer holds the target, or the error that kept its lock file from being made (with
  // `fileMode`, as a writer makes it).
  int TryTake(const OpenFolder& folder, const std::string& name, mode_t fileMode);
  // Puts the backup of `name` in `folder` back in place of it and flushes the folder, as RestoreBackup
  // does, for a file of the set whose first file this holds: every writer of a set takes its first file
  // first, so none of that set is under way. False when there is no backup. Throws EInOutError `ファイル
  // "path" を作成できません。reason`.
  bool PutBackBackup(const OpenFolder& folder, const std::string& name) const;

 private:
  struct Lock;
  std::unique_ptr<Lock> lock_;
};

// The temporary and lock files in `folder` that no writer holds, those RemoveStaleTemporaryFiles would
// remove, leaving out those changed in the last seconds (a writer locks its new file right after making
// it); none when the folder cannot be read. With `remove`, each is removed, and `removed` tells whether it
// went.
struct StaleFile {
  std::string name;
  bool removed = false;
};
std::vector<StaleFile> StaleTemporaryFiles(const OpenFolder& folder, bool remove);

}  // namespace rtl
