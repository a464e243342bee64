#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "data/PictureRoot.h"
#include "events/Events.h"
#include "rtl/DateTime.h"
#include "rtl/FileWriting.h"

namespace data {

// The fields of one upload while it is processed.
struct TransferRecord {
  std::int32_t patientId = 0;
  rtl::DateTime studyDate;
  std::string bunrui;  // classification
  std::string kubun;   // category
  std::string fileName;
  std::span<const std::uint8_t> picture;
};

// OutputPath/ID<patient, 8 digits>/RS<yyyymm>/<dd>
std::string DayFolderPath(const std::string& outputPath, std::int32_t patientId,
                          const rtl::DateTime& studyDate);

// A name the three files may carry: not one that leads into another folder, names something else, holds a
// control character, or has the form of the store's own temporary or lock files.
bool IsPlainFileName(std::string_view name);

// Why a photograph was not filed, for the audit trail: fixed texts, with a code where there is one.
inline constexpr std::string_view kNoFileName = "ファイル名がありません";
inline constexpr std::string_view kFileNameNotPlain = "ファイル名に使えない名前です";
inline constexpr std::string_view kCannotWrite = "ファイルを作成できません。";  // + the system's error text

// Files the photograph under the day folder with its quarter-size copy in "SamNail" and its half-size copy in
// "SamNail2", and shows it. True exactly when all three files are on disk; otherwise an earlier photograph of
// the name keeps its three files, and `notFiled` says why. An empty or refused file name, and a picture that
// cannot be decoded whole, give false before any folder is made (the picture's failure told to the
// operator); a file that cannot be written is told and gives false; a picture root that is not ready
// (PictureRoot::Require) or a folder below it that cannot be made throws rtl::EInOutError. Leftovers of
// writers that died are swept from a folder as `sweeps` tells.
bool StorePicture(events::Sink& events, PictureRoot& root, rtl::LeftoverSweeps& sweeps,
                  const TransferRecord& record, std::string& notFiled);

}  // namespace data
