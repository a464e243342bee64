#include "data/PictureStore.h"

#include <exception>
#include <optional>

#include "imaging/ReducedCopies.h"
#include "rtl/Exception.h"
#include "rtl/FileWriting.h"
#include "rtl/Folders.h"

namespace data {

namespace {

// Enough pixels for the window's 153×106 picture control, also on a screen of twice the density.
constexpr int kPreviewWidth = 306;
constexpr int kPreviewHeight = 212;

// Creates, from the left, each folder below the root whose path ends at a "/" and does not exist yet, one
// level at a time; the root is the first `rootLength` characters of the path, and is never made here. A
// folder that another upload made meanwhile counts as made.
void MakeEachLevelBelowRootUpToLastSeparator(const std::string& path, std::size_t rootLength) {
  for (std::size_t at = path.find('/', rootLength + 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    const std::string level = path.substr(0, at + 1);
    if (!rtl::FolderExists(level)) rtl::CreateFolder(level);
  }
}

void MakeDayFolder(const std::string& dayFolder, std::size_t rootLength) {
  if (rtl::FolderExists(dayFolder)) return;
  MakeEachLevelBelowRootUpToLastSeparator(dayFolder, rootLength);
  if (!rtl::FolderExists(dayFolder)) rtl::CreateFolder(dayFolder);
}

// The copies' folder, in the day folder made just before. Its own creation is not checked here: a missing
// one shows when its file is written. It is made alone, never with missing parents, so that a day folder (or
// a root) that went away meanwhile is not made anew here.
void MakeCopiesFolder(const std::string& folder) {
  if (!rtl::FolderExists(folder)) rtl::TryCreateFolder(folder);
}

// The audit trail's short form of a failure: never a path, which holds the client's file name.
std::string ReasonOf(const std::exception& failure) {
  if (dynamic_cast<const imaging::EJpegError*>(&failure)) return failure.what();  // "JPEG エラー #code"
  if (const auto* io = dynamic_cast<const rtl::EInOutError*>(&failure))
    return std::string(kCannotWrite) + (io->ErrorNumber() ? rtl::SystemErrorText(io->ErrorNumber()) : "");
  return rtl::ClassNameOf(failure);
}

}  // namespace

std::string ZeroPadded(std::int32_t number, int digits) {
  const std::int64_t wide = number;
  std::string text = std::to_string(wide < 0 ? -wide : wide);
  if (int(text.size()) < digits) text.insert(0, std::size_t(digits) - text.size(), '0');
  return wide < 0 ? "-" + text : text;
}

std::string DayFolderPath(const std::string& outputPath, std::int32_t patientId,
                          const rtl::DateTime& studyDate) {
  return outputPath + "/ID" + ZeroPadded(patientId, 8) + "/RS" + ZeroPadded(studyDate.year, 4) +
         ZeroPadded(studyDate.month, 2) + "/" + ZeroPadded(studyDate.day, 2);
}

bool IsPlainFileName(std::string_view name) {
  if (name == ".." || rtl::IsWritersOwnFileName(name)) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == ':' || std::uint8_t(c) < 0x20 || c == 0x7F) return false;
  return true;
}

bool StorePicture(Display& display, PictureRoot& root, rtl::LeftoverSweeps& sweeps,
                  const TransferRecord& record, std::string& notFiled) {
  // Without a name the files would be the folders themselves.
  if (record.fileName.empty()) {
    notFiled = kNoFileName;
    return false;
  }
  if (!IsPlainFileName(record.fileName)) {
    notFiled = kFileNameNotPlain;
    return false;
  }

  // A failure in the guarded steps is told to the operator, and the upload answers "NG".
  const auto guarded = [&display, &notFiled](auto&& steps) {
    try {
      steps();
      return true;
    } catch (const std::exception& failure) {
      display.ShowMessage(failure.what());
      notFiled = ReasonOf(failure);
      return false;
    }
  };

  // The picture is decoded before any folder is made, so that bytes that are no picture leave nothing.
  std::optional<imaging::ReducedCopies> copies;
  if (!guarded(
          [&] { copies.emplace(imaging::MakeReducedCopies(record.picture, kPreviewWidth, kPreviewHeight)); }))
    return false;

  root.Require();
  const std::string dayFolder = DayFolderPath(root.OutputPath(), record.patientId, record.studyDate);
  MakeDayFolder(dayFolder, root.OutputPath().size());
  const std::string quarterFolder = dayFolder + "/SamNail";
  const std::string halfFolder = dayFolder + "/SamNail2";
  MakeCopiesFolder(quarterFolder);
  MakeCopiesFolder(halfFolder);

  return guarded([&] {
    display.ShowPicture(
        DisplayPicture{copies->preview.width, copies->preview.height, std::move(copies->preview.rgb)});
    // All three files are written before any replaces its namesake: a failure leaves the earlier set whole.
    rtl::ReplacingFiles files(&sweeps);
    files.Write(dayFolder + "/" + record.fileName, record.picture);
    files.Write(quarterFolder + "/" + record.fileName, copies->quarter.bytes());
    files.Write(halfFolder + "/" + record.fileName, copies->half.bytes());
    files.Commit();
  });
}

}  // namespace data
