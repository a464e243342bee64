#include <rapidjson/document.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/DataModule_PG.h"
#include "data/PictureStore.h"
#include "rtl/Base64.h"
#include "rtl/IntegerOr0.h"
#include "rtl/JsonText.h"
#include "rtl/StudyDate.h"

namespace data {

namespace {

// The text a client's value stands for: a string's content, a number's shortest form, the words of the
// literals, and nothing for an object or an array.
std::string ValueText(const rapidjson::Value& value) {
  switch (value.GetType()) {
    case rapidjson::kStringType:
      return std::string(value.GetString(), value.GetStringLength());
    case rapidjson::kNumberType:
      return rtl::NumberText(value);
    case rapidjson::kTrueType:
      return "true";
    case rapidjson::kFalseType:
      return "false";
    case rapidjson::kNullType:
      return "null";
    default:
      return "";
  }
}

}  // namespace

bool T_DataModule_PG::PictureTransfer(rapidjson::Value& Obj) {
  events::Upload filed;
  return PictureTransfer(Obj, filed);
}

bool T_DataModule_PG::PictureTransfer(rapidjson::Value& Obj, events::Upload& filed) {
  FEvents.Publish(events::UploadStarted{});

  TransferRecord record;
  record.studyDate = rtl::Now();
  // The picture text is usually megabytes: a string value is decoded where it stands.
  std::string pictureText;
  std::span<char> picture;

  bool seenPatientId = false, seenStudyDate = false, seenBunrui = false, seenKubun = false,
       seenFileName = false, seenPicture = false;
  if (Obj.IsObject()) {
    for (auto& pair : Obj.GetObject()) {
      const std::string_view name(pair.name.GetString(), pair.name.GetStringLength());
      // The first pair of each name counts.
      auto first = [&](bool& seen) { return !std::exchange(seen, true); };
      if (name == "PATIENT_ID" && first(seenPatientId)) {
        record.patientId = filed.patientId = rtl::IntegerOr0(ValueText(pair.value));
      } else if (name == "STUDY_DATE" && first(seenStudyDate)) {
        record.studyDate = rtl::ParseStudyDate(ValueText(pair.value));
      } else if (name == "BYOUTOU_NAME") {
        // The ward is not used.
      } else if (name == "DECUBITUS_BUNRUI" && first(seenBunrui)) {
        record.bunrui = ValueText(pair.value);
      } else if (name == "DECUBITUS_KUBUN" && first(seenKubun)) {
        record.kubun = ValueText(pair.value);
      } else if (name == "FILE_NAME" && first(seenFileName)) {
        record.fileName = filed.fileName = ValueText(pair.value);
      } else if (name == "DECUBITUS_PICTURE" && first(seenPicture)) {
        if (pair.value.IsString()) {
          // The document's strings are writable memory: the request body it was parsed in, or its own
          // copies.
          picture = std::span(const_cast<char*>(pair.value.GetString()), pair.value.GetStringLength());
        } else {
          pictureText = ValueText(pair.value);
          picture = pictureText;
        }
      }
    }
  }

  FEvents.Publish(events::UploadRead{record.patientId, record.bunrui, record.kubun, record.fileName});

  // The bytes replace the text they were decoded from.
  record.picture = rtl::DecodeBase64InPlace(picture);
  filed.bytes = record.picture.size();
  // Known before the store, where a disk that hangs may hold the upload past the end of the process.
  FUploads.Noted(filed);
  return StorePicture(FEvents, FPictureRoot, FLeftoverSweeps, record, filed.reason);
}

}  // namespace data
