#pragma once

#include "data/Display.h"
#include "ops/Journal.h"

namespace ops {

// The journal as a display: each message to the operator becomes an error line, each warning a warning line,
// each upload's outcome and each read of a patient record a line of the ward's audit trail. Labels and
// pictures are the window's and the status page's; they are not written.
class JournalDisplay : public data::Display {
 public:
  explicit JournalDisplay(Journal& journal) : journal_(journal) {}

  void SetLabel(data::DisplayLabel, const std::string&) override {}
  void ShowPicture(data::DisplayPicture) override {}
  void ShowMessage(const std::string& message) override;
  void ShowWarning(const std::string& message) override;
  void UploadFinished(const data::UploadRecord& upload) override;
  void PatientReadFinished(const data::PatientReadRecord& read) override;

 private:
  Journal& journal_;
};

// The audit line of one upload: client, patient number, file name (quoted, escaped), bytes, result and time,
// as key=value pairs that a search of the journal can pick out.
std::string UploadLine(const data::UploadRecord& upload);
const char* ResultText(data::UploadRecord::Result result);

// The audit line of one read of a patient record: client, patient number (as the upload's line writes it, so
// that one search finds both), result and time. Never the patient's name or birth date.
std::string PatientReadLine(const data::PatientReadRecord& read);
const char* ResultText(data::PatientReadRecord::Result result);

}  // namespace ops
