#include "data/PictureStore.h"

#include <array>
#include <exception>
#include <optional>

#include "imaging/ReducedCopies.h"
#include "rtl/Exception.h"
#include "rtl/FileWriting.h"
#include "rtl/FolderWalk.h"
#include "rtl/Folders.h"
#include "rtl/ZeroPadded.h"

namespace data {

namespace {

// Enough pixels for the window's 153×106 picture control, also on a screen of twice the density.
constexpr int kPreviewWidth = 306;
constexpr int kPreviewHeight = 212;

// The folders of the day folder's path below the root: patient, month, day.
std::array<std::string, 3> DayFolderLevels(std::int32_t patientId, const rtl::DateTime& studyDate) {
  return {"ID" + rtl::ZeroPadded(patientId, 8),
          "RS" + rtl::ZeroPadded(studyDate.year, 4) + rtl::ZeroPadded(studyDate.month, 2),
          rtl::ZeroPadded(studyDate.day, 2)};
}

// Walks from the root to the day folder, making each level that is missing, one at a time, and holds it
// open. Each level is opened in the one above by its descriptor and never through a link, so that a link
// anywhere below the root (however it points, and whenever it was put there) refuses the upload instead of
// taking the files elsewhere. A level is named in messages as its path up to and including the "/" after
// it; the day folder as its path.
rtl::OpenFolder OpenDayFolder(const rtl::OpenFolder& root, const std::string& outputPath,
                              const std::array<std::string, 3>& levels, mode_t mode) {
  const std::string patientPath = outputPath + "/" + levels[0];
  const std::string monthPath = patientPath + "/" + levels[1];
  const rtl::OpenFolder patient = root.MakeChild(levels[0], mode, patientPath + "/");
  const rtl::OpenFolder month = patient.MakeChild(levels[1], mode, monthPath + "/");
  return month.MakeChild(levels[2], mode, monthPath + "/" + levels[2]);
}

// The audit trail's short form of a failure: never a path, which holds the client's file name.
std::string ReasonOf(const std::exception& failure) {
  if (dynamic_cast<const imaging::EJpegError*>(&failure)) return failure.what();  // "JPEG エラー #code"
  if (const auto* io = dynamic_cast<const rtl::EInOutError*>(&failure))
    return std::string(kCannotWrite) + (io->ErrorNumber() ? rtl::SystemErrorText(io->ErrorNumber()) : "");
  return rtl::ClassNameOf(failure);
}

}  // namespace

std::string DayFolderPath(const std::string& outputPath, std::int32_t patientId,
                          const rtl::DateTime& studyDate) {
  const auto levels = DayFolderLevels(patientId, studyDate);
  return outputPath + "/" + levels[0] + "/" + levels[1] + "/" + levels[2];
}

bool IsPlainFileName(std::string_view name) {
  if (name == ".." || rtl::IsWritersOwnFileName(name)) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == ':' || std::uint8_t(c) < 0x20 || c == 0x7F) return false;
  return true;
}

bool StorePicture(events::Sink& events, PictureRoot& root, rtl::LeftoverSweeps& sweeps,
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
  const auto guarded = [&events, &notFiled](auto&& steps) {
    try {
      steps();
      return true;
    } catch (const std::exception& failure) {
      events.Publish(events::OperatorMessage{events::OperatorMessage::Kind::Failure, failure.what()});
      notFiled = ReasonOf(failure);
      return false;
    }
  };

  // The picture is decoded before any folder is made, so that bytes that are no picture leave nothing.
  std::optional<imaging::ReducedCopies> copies;
  if (!guarded(
          [&] { copies.emplace(imaging::MakeReducedCopies(record.picture, kPreviewWidth, kPreviewHeight)); }))
    return false;

  const rtl::StoreModes modes = root.Modes();
  const rtl::OpenFolder day =
      OpenDayFolder(root.OpenForFiling(), root.OutputPath(),
                    DayFolderLevels(record.patientId, record.studyDate), modes.folder);
  // The copies' folders, always, also in a day folder that was there. Their absence is not told here but
  // when their file is written. Each is made alone, in the day folder held open, so that a day folder (or a
  // root) that went away meanwhile is not made anew here.
  int quarterError = 0, halfError = 0;
  const std::optional<rtl::OpenFolder> quarterFolder =
      day.TryMakeChild("SamNail", modes.folder, quarterError);
  const std::optional<rtl::OpenFolder> halfFolder = day.TryMakeChild("SamNail2", modes.folder, halfError);

  return guarded([&] {
    events.Publish(
        events::UploadPreview{std::make_shared<const imaging::RgbImage>(std::move(copies->preview))});
    const auto write = [&](rtl::ReplacingFiles& files, const std::optional<rtl::OpenFolder>& folder,
                           const std::string& folderName, int folderError,
                           std::span<const std::uint8_t> bytes) {
      if (!folder)
        throw rtl::CannotCreateFile(day.Path() + "/" + folderName + "/" + record.fileName, folderError);
      files.Write(*folder, record.fileName, bytes);
    };
    // All three files are written before any replaces its namesake: a failure leaves the earlier set whole.
    rtl::ReplacingFiles files(modes.file, &sweeps);
    files.Write(day, record.fileName, record.picture);
    write(files, quarterFolder, "SamNail", quarterError, copies->quarter.bytes());
    write(files, halfFolder, "SamNail2", halfError, copies->half.bytes());
    files.Commit();
  });
}

}  // namespace data
