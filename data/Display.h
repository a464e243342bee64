#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/RgbImage.h"

namespace data {

enum class DisplayLabel {
  // Configuration labels, written once at start-up.
  ServerPath1,
  DatabaseName1,
  ServerPath2,
  DatabaseName2,
  SavePath,
  // Request labels, written for each upload.
  PatientID,
  Name,
  SatueiBunrui,
  SatueiKubun,
  PictureName,
};

// A small picture for the window: the preview the reduced copies were made with, as it is.
using DisplayPicture = imaging::RgbImage;

// One upload's outcome, for the ward's audit trail of filed photographs: never the picture or the body.
struct UploadRecord {
  // "OK", "NG", a failed request (status 500), or one whose client was not given its answer (it went, or the
  // service stopped first), whatever became of its files.
  enum class Result { OK, NG, Failed, Cut };
  std::string client;  // the client's address
  std::int32_t patientId = 0;
  std::string fileName;
  std::size_t bytes = 0;  // the photograph's size as decoded
  Result result = Result::Failed;
  // Why a photograph was answered "NG": a short fixed text of ours with a code (the JPEG library's, the
  // operating system's), never the client's text.
  std::string reason;
  // For a failed upload (status 500) whose page named an incident number: that number, under which the
  // operator was told the whole failure.
  std::string incident;
  std::chrono::milliseconds elapsed{0};
};

// One read of a patient record, for the audit trail of who looked at whom: never the patient's name or birth
// date.
struct PatientReadRecord {
  // The record was answered, there is no such patient, the read failed (status 500), or the client was
  // turned away for reading too many records (status 429).
  enum class Result { Found, NotFound, Failed, Refused };
  std::string client;  // the client's address
  std::int32_t patientId = 0;
  Result result = Result::Failed;
  std::chrono::milliseconds elapsed{0};
  // A refusal after the first of the client's minute. It is counted like any other; the journal, which hears
  // of a refused client at most once a minute, has been told already.
  bool repeatedRefusal = false;
};

// How the data module reaches the window. Calls come from request threads; an implementation hands them to
// the window's thread in the order they are made and never blocks the caller.
class Display {
 public:
  virtual ~Display() = default;
  virtual void SetLabel(DisplayLabel label, const std::string& text) = 0;
  virtual void ShowPicture(DisplayPicture picture) = 0;
  // A message box for the operator on the server machine; the caller does not wait for it.
  virtual void ShowMessage(const std::string& message) = 0;
  // A request or an upload that failed (its message, with the incident number when the client was given one):
  // the operator should be able to read it, but it asks nothing of them, and a ward that keeps asking repeats
  // it many times. A display with a list of messages keeps it there, counting repeats, instead of a message
  // box each time; any other shows it as a message.
  virtual void ShowFailure(const std::string& message) { ShowMessage(message); }
  // Something the operator should know of and set right, but that stops nothing: it goes where messages are
  // kept to be read later (the journal, the status page), never to a message box, which would interrupt the
  // operator again at every reconnection. The window has no place for it.
  virtual void ShowWarning(const std::string&) {}
  // Told once for every upload, when its answer is known.
  virtual void UploadFinished(const UploadRecord&) {}
  // Told once for every request for a patient record, when its answer is known. The window has no place for
  // it.
  virtual void PatientReadFinished(const PatientReadRecord&) {}
  // Told when one of the database connections ("BedSore", "PatientDB") begins to fail (`failure` says how)
  // and when it works again (`failure` empty). The window has no place for it.
  virtual void DatabaseCondition(const std::string& /*connection*/, const std::string& /*failure*/) {}
  // Told of each statement a request ran on a connection, with the time from asking to its answer or
  // failure, its wait for its turn included.
  virtual void DatabaseQueryFinished(std::string_view /*connection*/, std::chrono::steady_clock::duration) {}
};

}  // namespace data
