#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtl/FolderWalk.h"

namespace data {

// What the store check can find wrong in the picture store.
enum class StoreProblem {
  Undecodable,  // a photograph that does not decode whole: nothing can remake it; the ward sends it again
  MissingCopy,  // a reduced copy that is not there
  WrongCopy,    // a copy of another size than its photograph gives, one that does not decode, or one
                // made from another photograph (an upload that ended between its swaps)
  CopyWithoutPhotograph,  // a copy whose photograph is not there
  Leftover,               // a temporary or lock file that no writer holds any more
  Backup,                 // an earlier file a writer moved aside and neither put back nor removed
  Busy,                   // a photograph that uploads kept writing while it was to be checked: not checked
  NotFollowed,            // a link, device or pipe where the store keeps files and folders: left alone
  Unreadable,             // a file or folder that could not be read
};
inline constexpr std::size_t kStoreProblemKinds = 9;

// The short name of a problem in the check's report: "undecodable", "missing-copy", ...
const char* StoreProblemName(StoreProblem problem);

struct StoreCheckSummary {
  std::uint64_t photographs = 0;                          // photographs checked
  std::array<std::uint64_t, kStoreProblemKinds> found{};  // problems found, by kind
  std::uint64_t repaired = 0;

  std::uint64_t Problems() const;
  // Nothing found, or everything found repaired.
  bool AllWell() const { return repaired == Problems(); }
};

// Where the check tells what it finds, as it finds it.
class StoreCheckReport {
 public:
  virtual ~StoreCheckReport() = default;
  // `path` is relative to the picture root; `detail` is a short text of ours, or empty; `repaired` tells
  // whether the repair mended it (always false when only checking).
  virtual void Problem(StoreProblem problem, const std::string& path, const std::string& detail,
                       bool repaired) = 0;
  // Now and then during a long walk, with what was found so far.
  virtual void Progress(const StoreCheckSummary& sofar) = 0;
};

// Walks the picture store under `root` (ID…/RS…/dd/ and their SamNail and SamNail2 folders) from its root
// with folder descriptors, never following a link: every photograph decodes strictly, as an upload's does;
// both its copies are there, with the sizes W/4 × H/4 and W/2 × H/2 (an empty file where a side is 0), decode
// whole and are the copies of that photograph; no temporary or lock file is left over and no backup is left.
//
// With `repair`, what can be mended is: a backup is put back in place of its file when the earlier set it
// belongs to is whole (its photograph and both copies, each from its backup or still in place), since the
// upload that moved it aside was never answered as filed; missing and wrong copies are made again from the
// photograph, exactly as an upload makes them (with the store's `modes`); copies without a photograph are
// removed; leftovers are removed. It is safe beside running services: a photograph is held against writers
// (the lock an upload takes) while it is judged and its copies are remade, so an upload of that very
// photograph at that moment answers "NG" busy, as a second upload of it would. Throws rtl::EInOutError when
// the root cannot be read.
StoreCheckSummary CheckStore(const std::string& root, const rtl::StoreModes& modes, bool repair,
                             StoreCheckReport& report);

}  // namespace data
