#pragma once

#include <string>

#include "events/Events.h"
#include "ops/Journal.h"
#include "ops/RefusalJournal.h"

namespace ops {

// The journal as a display of the service's events: each start and stop of the client service an info line
// (with the program's version), each message to the operator and each failure an error line (a failed
// request's whole message under its incident number), each warning a warning line, each upload's outcome and
// each read of a patient record a line of the ward's audit trail, each refusal a warning at most once a
// minute per cause and client, each request a stop cut while it arrived a warning. Labels and pictures are
// the window's and the status page's; they are not written.
class JournalDisplay : public events::Sink {
 public:
  // `version` is the program's, as its start line names it ("1.4.0 (a1b2c3d)").
  JournalDisplay(Journal& journal, std::string version)
      : journal_(journal), version_(std::move(version)), refusals_(journal) {}

  void Publish(const events::Event& event) override;

 private:
  void ServiceStarted(const events::ServiceStarted& started);
  void UploadFinished(const events::Upload& upload);
  void PatientReadFinished(const events::PatientRead& read);
  void RequestCut(const events::RequestCut& cut);

  Journal& journal_;
  const std::string version_;
  RefusalJournal refusals_;
};

// The audit line of one upload: client, patient number, file name (quoted, escaped), bytes, result and time,
// as key=value pairs that a search of the journal can pick out.
std::string UploadLine(const events::Upload& upload);
const char* ResultText(events::Upload::Result result);

// The audit line of one read of a patient record: client, patient number (as the upload's line writes it, so
// that one search finds both), result and time. Never the patient's name or birth date.
std::string PatientReadLine(const events::PatientRead& read);
const char* ResultText(events::PatientRead::Result result);

}  // namespace ops
