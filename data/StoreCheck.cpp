#include "data/StoreCheck.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "imaging/ReducedCopies.h"
#include "rtl/Exception.h"
#include "rtl/FileWriting.h"
#include "rtl/FolderWalk.h"
#include "rtl/Folders.h"

namespace data {

namespace {

// The day folder (0) and its two copy folders: the quarter copies (1) and the half copies (2).
constexpr int kFolders = 3;
constexpr const char* kCopyFolderNames[kFolders] = {"", "SamNail", "SamNail2"};
constexpr int kCopyDivisors[kFolders] = {1, 4, 2};

// Two encodings of the same pixels (another libjpeg build, another processor's DCT) differ by a fraction of
// a level on average; another photograph, even of the same wound from the same place, by several.
constexpr double kMostDifferenceOfOneCopy = 2.0;
// How long a photograph an upload is writing is waited for; an upload takes a fraction of a second.
constexpr auto kBusyPatience = std::chrono::seconds(3);
constexpr auto kBusyRetry = std::chrono::milliseconds(50);
constexpr std::uint64_t kProgressEveryPhotographs = 1000;
constexpr auto kProgressEvery = std::chrono::seconds(5);

// A copy whose bytes are not those its photograph gives now (another build of the JPEG library made it) is
// compared by small pictures of both: enough pixels to tell another photograph, few to compare.
constexpr int kLookWidth = 64;
constexpr int kLookHeight = 64;

// The mean absolute difference, 0 to 255, between the samples of two pictures; 255 for pictures of different
// sizes.
double MeanDifference(const imaging::RgbImage& first, const imaging::RgbImage& second) {
  if (first.width != second.width || first.height != second.height || first.rgb.size() != second.rgb.size())
    return 255;
  if (first.rgb.empty()) return 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < first.rgb.size(); ++i)
    total += std::uint64_t(std::abs(int(first.rgb[i]) - int(second.rgb[i])));
  return double(total) / double(first.rgb.size());
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The folder names an upload makes: ID + the patient number in at least eight digits (a minus sign before
// them for a negative one), RS + year and month, the day in two digits.
bool IsPatientFolder(std::string_view name) {
  if (!name.starts_with("ID")) return false;
  name.remove_prefix(2);
  if (name.starts_with('-')) name.remove_prefix(1);
  return name.size() >= 8 && AllDigits(name);
}
bool IsMonthFolder(std::string_view name) {
  return name.size() == 8 && name.starts_with("RS") && AllDigits(name.substr(2));
}
bool IsDayFolder(std::string_view name) {
  return name.size() == 2 && AllDigits(name);
}
bool IsCopyFolderName(std::string_view name) {
  return name == kCopyFolderNames[1] || name == kCopyFolderNames[2];
}

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

std::string Dimensions(const PictureSize& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Takes the right to write `name` in `folder` as a writer would (its lock file made with the store's
// `fileMode`), waiting a little for an upload that holds it. Returns 0 or the error (EBUSY when uploads kept
// it).
int Hold(rtl::TargetHold& hold, const rtl::OpenFolder& folder, const std::string& name, mode_t fileMode) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
  for (;;) {
    const int error = hold.TryTake(folder, name, fileMode);
    if (error != EBUSY || std::chrono::steady_clock::now() >= deadline) return error;
    std::this_thread::sleep_for(kBusyRetry);
  }
}

// One day folder: the photographs' folder and its two copy folders, as found.
struct DayFolder {
  std::string path;                               // relative to the root
  std::optional<rtl::OpenFolder> open[kFolders];  // empty when missing or not a folder
  std::set<std::string> files[kFolders];          // plain files that are not the writers' own
  std::set<std::string> own[kFolders];            // the writers' own files: temporary, lock, backup
  std::set<std::string> backedUp;                 // names whose backups stay: their sets are left alone

  std::string FolderPath(int folder) const {
    return folder == 0 ? path : path + "/" + kCopyFolderNames[folder];
  }
  std::string FilePath(int folder, const std::string& name) const { return FolderPath(folder) + "/" + name; }
};

// What is wrong with one file of a photograph's set.
struct Finding {
  StoreProblem problem;
  int folder;  // 0 the photograph, 1 its quarter copy, 2 its half copy
  std::string detail;
};

// A photograph judged: what is wrong with its set, and the copies it gives now.
struct Judgement {
  std::vector<Finding> findings;
  std::optional<imaging::ReducedCopies> copies;

  std::span<const std::uint8_t> Copy(int folder) const {
    return (folder == 1 ? copies->quarter : copies->half).bytes();
  }
};

class StoreWalk {
 public:
  StoreWalk(const std::string& root, const rtl::StoreModes& modes, bool repair, StoreCheckReport& report)
      : root_(root), modes_(modes), repair_(repair), report_(report) {}

  StoreCheckSummary Run() {
    const rtl::OpenFolder root = rtl::OpenFolder::Open(root_.empty() ? "/" : root_);
    Walk(root, "", IsPatientFolder, [this](rtl::OpenFolder patient, const std::string& path) {
      Walk(patient, path, IsMonthFolder, [this](rtl::OpenFolder month, const std::string& monthPath) {
        Walk(month, monthPath, IsDayFolder,
             [this](rtl::OpenFolder day, const std::string& dayPath) { Day(std::move(day), dayPath); });
      });
    });
    return summary_;
  }

 private:
  void Found(StoreProblem problem, const std::string& path, const std::string& detail, bool repaired) {
    ++summary_.found[std::size_t(problem)];
    if (repaired) ++summary_.repaired;
    report_.Problem(problem, path, detail, repaired);
  }

  void Checked() {
    ++summary_.photographs;
    const auto now = std::chrono::steady_clock::now();
    if (summary_.photographs % kProgressEveryPhotographs == 0 || now - lastProgress_ >= kProgressEvery) {
      lastProgress_ = now;
      report_.Progress(summary_);
    }
  }

  // The folders of one level whose names an upload makes, in order, each opened without following a link.
  // A folder that cannot be read is told and passed over, so that one bad folder does not hide the rest.
  template <typename Next>
  void Walk(const rtl::OpenFolder& folder, const std::string& path, bool (*isLevel)(std::string_view),
            Next next) {
    std::vector<rtl::OpenFolder::Entry> entries;
    try {
      entries = folder.Entries();
    } catch (const rtl::EInOutError& failure) {
      Found(StoreProblem::Unreadable, path.empty() ? "." : path, rtl::SystemErrorText(failure.ErrorNumber()),
            false);
      return;
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
      if (!isLevel(entry.name)) continue;
      const std::string childPath = path.empty() ? entry.name : path + "/" + entry.name;
      if (entry.kind == rtl::OpenFolder::Kind::Other) {
        Found(StoreProblem::NotFollowed, childPath, "", false);
        continue;
      }
      if (entry.kind != rtl::OpenFolder::Kind::Folder) continue;
      std::optional<rtl::OpenFolder> child;
      try {
        child.emplace(folder.Child(entry.name));
      } catch (const rtl::EInOutError& failure) {
        Found(StoreProblem::Unreadable, childPath, rtl::SystemErrorText(failure.ErrorNumber()), false);
        continue;
      }
      next(std::move(*child), childPath);
    }
  }

  void Day(rtl::OpenFolder opened, const std::string& path) {
    DayFolder day;
    day.path = path;
    day.open[0].emplace(std::move(opened));
    for (int folder = 0; folder < kFolders; ++folder) List(day, folder);
    Leftovers(day);
    Backups(day);
    for (const std::string& name : day.files[0])
      if (!day.backedUp.count(name)) Photograph(day, name);
    CopiesWithoutPhotograph(day);
  }

  // Opens a copy folder and sorts the entries of a folder into files and the writers' own.
  void List(DayFolder& day, int folder) {
    std::vector<rtl::OpenFolder::Entry> entries;
    try {
      if (folder > 0) {
        const auto kind = day.open[0]->KindOf(kCopyFolderNames[folder]);
        if (!kind) return;  // each copy of the day is missing
        if (kind != rtl::OpenFolder::Kind::Folder) {
          // A link, or a file in the folder's place: nothing is read or written through it.
          Found(StoreProblem::NotFollowed, day.FolderPath(folder),
                kind == rtl::OpenFolder::Kind::File ? "a file, not a folder" : "", false);
          return;
        }
        day.open[folder].emplace(day.open[0]->Child(kCopyFolderNames[folder]));
      }
      entries = day.open[folder]->Entries();
    } catch (const rtl::EInOutError& failure) {
      // Also a folder that became something else since it was looked at: the opening never follows a link.
      day.open[folder].reset();
      Found(StoreProblem::Unreadable, day.FolderPath(folder), rtl::SystemErrorText(failure.ErrorNumber()),
            false);
      return;
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
      const bool photographsFolder = folder == 0;
      if (photographsFolder && IsCopyFolderName(entry.name)) continue;  // opened in their turn
      if (entry.kind == rtl::OpenFolder::Kind::File) {
        (rtl::IsWritersOwnFileName(entry.name) ? day.own : day.files)[folder].insert(entry.name);
      } else if (entry.kind == rtl::OpenFolder::Kind::Other) {
        // At a copy's place the copy is judged as wrong, and a repair puts a file there.
        if (!photographsFolder && day.files[0].count(entry.name)) continue;
        Found(StoreProblem::NotFollowed, day.FilePath(folder, entry.name), "", false);
      }
    }
  }

  // Temporary and lock files that no writer holds: left by a writer that died in the middle.
  void Leftovers(DayFolder& day) {
    for (int folder = 0; folder < kFolders; ++folder) {
      if (!day.open[folder]) continue;
      std::vector<rtl::StaleFile> stale = rtl::StaleTemporaryFiles(*day.open[folder], repair_);
      std::sort(stale.begin(), stale.end(), [](auto& a, auto& b) { return a.name < b.name; });
      for (const rtl::StaleFile& file : stale) {
        day.own[folder].erase(file.name);
        Found(StoreProblem::Leftover, day.FilePath(folder, file.name), "", file.removed);
      }
    }
  }

  // Backups of earlier files that an upload moved aside and that neither it nor anyone put back: the upload
  // was never answered as filed, so the earlier set is the one to keep. A backup is named after the hash of
  // its file's name, which one of the names in the three folders gives.
  void Backups(DayFolder& day) {
    std::set<std::string> names;
    for (const auto& files : day.files) names.insert(files.begin(), files.end());
    std::map<std::string, std::string> nameOfBackup;
    for (const std::string& name : names) nameOfBackup[rtl::BackupFileNameFor(name)] = name;

    std::map<std::string, std::set<int>> backupsOfName;  // in which folders each name has a backup
    for (int folder = 0; folder < kFolders; ++folder) {
      for (const std::string& backup : day.own[folder]) {
        if (!rtl::IsBackupFileName(backup)) continue;
        const auto name = nameOfBackup.find(backup);
        if (name == nameOfBackup.end()) {
          Found(StoreProblem::Backup, day.FilePath(folder, backup), "of a file whose name is gone", false);
          continue;
        }
        backupsOfName[name->second].insert(folder);
      }
    }
    for (auto& [name, folders] : backupsOfName) {
      // An upload of this name holds the photograph from its first file to its last: while the check holds
      // it, no upload of the set is under way, and the backups still there were left over.
      rtl::TargetHold hold;
      const int held = Hold(hold, *day.open[0], name, modes_.file);
      if (held == EBUSY) {
        day.backedUp.insert(name);
        for (int folder : folders)
          Found(StoreProblem::Busy, day.FilePath(folder, rtl::BackupFileNameFor(name)),
                "an upload is writing " + day.FilePath(folder, name), false);
        continue;
      }
      // What the upload that was under way when the folders were listed took away was its own.
      const std::string backupName = rtl::BackupFileNameFor(name);
      std::erase_if(folders, [&](int folder) { return !day.open[folder]->Has(backupName); });
      if (folders.empty()) continue;
      bool whole = true;
      for (int folder = 0; folder < kFolders; ++folder)
        whole &= day.open[folder] && (folders.count(folder) || day.open[folder]->Has(name));
      for (int folder : folders) {
        const std::string file = day.FilePath(folder, name);
        std::string detail = "of " + file;
        bool restored = false;
        if (repair_ && !whole) {
          detail += "; not put back: the earlier set is not whole";
        } else if (repair_ && held != 0) {
          detail += "; not put back: " + rtl::SystemErrorText(held);
        } else if (repair_) {
          try {
            restored = hold.PutBackBackup(*day.open[folder], name);
          } catch (const rtl::EInOutError& failure) {
            detail += "; not put back: " + rtl::SystemErrorText(failure.ErrorNumber());
          }
        }
        if (restored)
          day.files[folder].insert(name);
        else
          day.backedUp.insert(name);
        Found(StoreProblem::Backup, day.FilePath(folder, rtl::BackupFileNameFor(name)), detail, restored);
      }
    }
  }

  // What is wrong with the copy in `folder` (1 or 2) of the photograph `name`, against the copy the
  // photograph gives now.
  std::optional<Finding> JudgeCopy(const DayFolder& day, int folder, const std::string& name,
                                   const Judgement& judged) const {
    const PictureSize expected{judged.copies->width / kCopyDivisors[folder],
                               judged.copies->height / kCopyDivisors[folder]};
    if (!day.open[folder]) return Finding{StoreProblem::MissingCopy, folder, "its folder is missing"};
    std::vector<std::uint8_t> stored;
    if (const int error = day.open[folder]->ReadFile(name, stored)) {
      if (error == ENOENT) return Finding{StoreProblem::MissingCopy, folder, ""};
      if (error == ELOOP || error == EINVAL || error == EISDIR)
        return Finding{StoreProblem::WrongCopy, folder, "not a plain file"};
      return Finding{StoreProblem::Unreadable, folder, rtl::SystemErrorText(error)};
    }
    // An upload writes an empty file where a side of the copy is 0.
    if (expected.width == 0 || expected.height == 0) {
      if (stored.empty()) return std::nullopt;
      return Finding{StoreProblem::WrongCopy, folder,
                     std::to_string(stored.size()) + " bytes, should be empty"};
    }
    const auto made = judged.Copy(folder);
    if (std::equal(stored.begin(), stored.end(), made.begin(), made.end())) return std::nullopt;
    try {
      const imaging::ReducedCopies storedLook = imaging::MakeReducedCopies(stored, kLookWidth, kLookHeight);
      const PictureSize size{storedLook.width, storedLook.height};
      if (size != expected)
        return Finding{StoreProblem::WrongCopy, folder,
                       Dimensions(size) + ", should be " + Dimensions(expected)};
      const imaging::ReducedCopies madeLook = imaging::MakeReducedCopies(made, kLookWidth, kLookHeight);
      if (MeanDifference(storedLook.preview, madeLook.preview) > kMostDifferenceOfOneCopy)
        return Finding{StoreProblem::WrongCopy, folder, "not made from this photograph"};
      return std::nullopt;  // the same pixels, encoded by another build of the library
    } catch (const imaging::EJpegError& failure) {
      return Finding{StoreProblem::WrongCopy, folder, std::string("does not decode: ") + failure.what()};
    }
  }

  Judgement Judge(const DayFolder& day, const std::string& name) const {
    Judgement judged;
    std::vector<std::uint8_t> photograph;
    if (const int error = day.open[0]->ReadFile(name, photograph)) {
      judged.findings.push_back({StoreProblem::Unreadable, 0, rtl::SystemErrorText(error)});
      return judged;
    }
    try {
      judged.copies.emplace(imaging::MakeReducedCopies(photograph, 0, 0));
    } catch (const imaging::EJpegError& failure) {
      judged.findings.push_back({StoreProblem::Undecodable, 0, failure.what()});
      return judged;
    }
    for (int folder = 1; folder < kFolders; ++folder)
      if (auto finding = JudgeCopy(day, folder, name, judged)) judged.findings.push_back(*finding);
    return judged;
  }

  // Writes the copies the photograph gives in place of the missing and wrong ones, as an upload writes them.
  // Returns the folders of the copies remade; `failures` tells, by folder, why a copy was not.
  std::set<int> RemakeCopies(const DayFolder& day, const std::string& name, const Judgement& judged,
                             std::map<int, std::string>& failures) {
    std::set<int> remade;
    // A mended copy is written as an upload writes one: with the store's file mode, in a folder opened
    // without following a link, and in one set with the other copy.
    rtl::ReplacingFiles files(modes_.file);
    try {
      for (const Finding& finding : judged.findings) {
        if (finding.problem != StoreProblem::MissingCopy && finding.problem != StoreProblem::WrongCopy)
          continue;
        const int folder = finding.folder;
        if (day.open[folder]) {
          files.Write(*day.open[folder], name, judged.Copy(folder));
          remade.insert(folder);
          continue;
        }
        // Missing when the day was listed: made as an upload makes it, or opened when the repair of an
        // earlier photograph of the day made it since. Something else in the folder's place (a link, a file)
        // is left alone: nothing is written through it.
        const auto kind = day.open[0]->KindOf(kCopyFolderNames[folder]);
        if (kind && *kind != rtl::OpenFolder::Kind::Folder) {
          failures[folder] = day.FolderPath(folder) + " is not a folder";
          continue;
        }
        const rtl::OpenFolder made = day.open[0]->MakeChild(
            kCopyFolderNames[folder], modes_.folder, day.open[0]->Path() + "/" + kCopyFolderNames[folder]);
        files.Write(made, name, judged.Copy(folder));
        remade.insert(folder);
      }
      files.Commit();
      return remade;
    } catch (const rtl::EInOutError& failure) {
      for (const Finding& finding : judged.findings)
        if (finding.folder > 0 && !failures.count(finding.folder)) failures[finding.folder] = failure.what();
      return {};
    }
  }

  void Photograph(const DayFolder& day, const std::string& name) {
    if (Judge(day, name).findings.empty()) {
      Checked();
      return;
    }
    // Something looks wrong, or an upload of it is between its swaps: judged again while no upload can
    // write it, and mended while still held.
    const std::string photograph = day.FilePath(0, name);
    rtl::TargetHold hold;
    const int held = Hold(hold, *day.open[0], name, modes_.file);
    if (held == EBUSY) {
      Found(StoreProblem::Busy, photograph, "uploads kept writing it", false);
      return;
    }
    // One that went meanwhile (removed, or its new name's upload undone) is nothing to check or mend.
    if (!day.open[0]->Has(name)) return;
    const Judgement judged = Judge(day, name);
    Checked();
    std::set<int> remade;
    std::map<int, std::string> failures;
    if (repair_ && judged.copies) {
      if (held == 0) {
        remade = RemakeCopies(day, name, judged, failures);
      } else {
        for (const Finding& finding : judged.findings)
          failures[finding.folder] = "not held: " + rtl::SystemErrorText(held);
      }
    }
    for (const Finding& finding : judged.findings) {
      std::string detail = finding.detail;
      if (const auto failure = failures.find(finding.folder); failure != failures.end())
        detail += (detail.empty() ? "" : "; ") + std::string("not repaired: ") + failure->second;
      Found(finding.problem, day.FilePath(finding.folder, name), detail, remade.count(finding.folder) > 0);
    }
  }

  // Copies whose photograph is not there: what an upload of a new name leaves when it ends between its swaps.
  void CopiesWithoutPhotograph(const DayFolder& day) {
    for (int folder = 1; folder < kFolders; ++folder) {
      if (!day.open[folder]) continue;
      for (const std::string& name : day.files[folder]) {
        if (day.files[0].count(name) || day.backedUp.count(name)) continue;
        // Held as an upload of the name holds it, so that one under way is not taken for a leftover.
        rtl::TargetHold hold;
        const int held = Hold(hold, *day.open[0], name, modes_.file);
        if (held == EBUSY || day.open[0]->Has(name) || !day.open[folder]->Has(name)) continue;
        std::string detail;
        bool removed = false;
        if (repair_ && held == 0) {
          const int error = day.open[folder]->RemoveFile(name);
          removed = error == 0 || error == ENOENT;
          if (!removed) detail = "not removed: " + rtl::SystemErrorText(error);
        } else if (repair_) {
          detail = "not removed: " + rtl::SystemErrorText(held);
        }
        Found(StoreProblem::CopyWithoutPhotograph, day.FilePath(folder, name), detail, removed);
      }
    }
  }

  const std::string root_;
  const rtl::StoreModes modes_;
  const bool repair_;
  StoreCheckReport& report_;
  StoreCheckSummary summary_;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
};

}  // namespace

const char* StoreProblemName(StoreProblem problem) {
  switch (problem) {
    case StoreProblem::Undecodable:
      return "undecodable";
    case StoreProblem::MissingCopy:
      return "missing-copy";
    case StoreProblem::WrongCopy:
      return "wrong-copy";
    case StoreProblem::CopyWithoutPhotograph:
      return "copy-without-photograph";
    case StoreProblem::Leftover:
      return "leftover";
    case StoreProblem::Backup:
      return "backup";
    case StoreProblem::Busy:
      return "busy";
    case StoreProblem::NotFollowed:
      return "not-followed";
    case StoreProblem::Unreadable:
      return "unreadable";
  }
  return "?";
}

std::uint64_t StoreCheckSummary::Problems() const {
  std::uint64_t total = 0;
  for (std::uint64_t count : found) total += count;
  return total;
}

StoreCheckSummary CheckStore(const std::string& root, const rtl::StoreModes& modes, bool repair,
                             StoreCheckReport& report) {
  return StoreWalk(root, modes, repair, report).Run();
}

}  // namespace data
