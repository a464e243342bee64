/*
 * Maps an event to the window labels it writes by visiting the event variant. The data sources
 * fill the five source labels, an upload's start blanks the five upload labels, and its read body
 * fills them again; every other event writes nothing.
 */
#include "events/WindowLabels.h"

#include "rtl/ZeroPadded.h"

namespace events {

std::vector<LabelWrite> LabelsWrittenBy(const Event& event) {
  return std::visit(Overloaded{[](const DataSources& sources) -> std::vector<LabelWrite> {
                                 return {{DisplayLabel::ServerPath1, sources.bedsoreServer},
                                         {DisplayLabel::DatabaseName1, sources.bedsoreDatabase},
                                         {DisplayLabel::ServerPath2, sources.patientServer},
                                         {DisplayLabel::DatabaseName2, sources.patientDatabase},
                                         {DisplayLabel::SavePath, sources.picturePath}};
                               },
                               [](const UploadStarted&) -> std::vector<LabelWrite> {
                                 // Emptied in the same order UploadRead writes them, so the window
                                 // clears what the last upload showed before this one's body is
                                 // read.
                                 return {{DisplayLabel::PatientID, ""},
                                         {DisplayLabel::SatueiBunrui, ""},
                                         {DisplayLabel::SatueiKubun, ""},
                                         {DisplayLabel::Name, ""},
                                         {DisplayLabel::PictureName, ""}};
                               },
                               [](const UploadRead& read) -> std::vector<LabelWrite> {
                                 // Name stays empty because UploadRead carries no name. The
                                 // patient number is padded to six digits: 42 gives 000042.
                                 return {{DisplayLabel::PatientID, rtl::ZeroPadded(read.patientId, 6)},
                                         {DisplayLabel::SatueiBunrui, read.bunrui},
                                         {DisplayLabel::SatueiKubun, read.kubun},
                                         {DisplayLabel::Name, ""},
                                         {DisplayLabel::PictureName, read.fileName}};
                               },
                               [](const auto&) -> std::vector<LabelWrite> { return {}; }},
                    event);
}

}  // namespace events
