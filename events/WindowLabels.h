#pragma once

#include <string>
#include <utility>
#include <vector>

#include "events/Events.h"

namespace events {

// The window's value labels, kept as text by whoever shows what the window shows (the window itself, the
// status page).
enum class DisplayLabel {
  // Where the data comes from and where pictures go, written once the settings have been read.
  ServerPath1,
  DatabaseName1,
  ServerPath2,
  DatabaseName2,
  SavePath,
  // What the last upload said, written for each upload.
  PatientID,
  Name,
  SatueiBunrui,
  SatueiKubun,
  PictureName,
};
inline constexpr std::size_t kDisplayLabelCount = std::size_t(DisplayLabel::PictureName) + 1;

struct LabelWrite {
  DisplayLabel label;
  std::string text;
  bool operator==(const LabelWrite&) const = default;
};

// The labels an event writes, in the order the window writes them: an upload empties its five as it starts
// and fills them once its body is read; the patient number in six digits.
std::vector<LabelWrite> LabelsWrittenBy(const Event& event);

}  // namespace events
