#include "ops/JournalDisplay.h"

#include "rtl/ZeroPadded.h"

namespace ops {

namespace {

// A file name is the client's text: quoted, with quotation marks and backslashes escaped, and bounded, so
// that the line stays readable and one line.
constexpr std::size_t kMaxFileNameBytes = 255;

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : OneLine(text, kMaxFileNameBytes)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string ClientText(const std::string& client) {
  return client.empty() ? std::string("-") : client;
}

}  // namespace

const char* ResultText(data::UploadRecord::Result result) {
  switch (result) {
    case data::UploadRecord::Result::OK:
      return "OK";
    case data::UploadRecord::Result::NG:
      return "NG";
    case data::UploadRecord::Result::Cut:
      return "cut";
    case data::UploadRecord::Result::Failed:
      break;
  }
  return "failed";
}

const char* ResultText(data::PatientReadRecord::Result result) {
  switch (result) {
    case data::PatientReadRecord::Result::Found:
      return "found";
    case data::PatientReadRecord::Result::NotFound:
      return "not-found";
    case data::PatientReadRecord::Result::Refused:
      return "refused";
    case data::PatientReadRecord::Result::Failed:
      break;
  }
  return "failed";
}

std::string UploadLine(const data::UploadRecord& upload) {
  return "写真の受信 client=" + ClientText(upload.client) +
         " patient=" + rtl::ZeroPadded(upload.patientId, 6) + " file=" + Quoted(upload.fileName) +
         " bytes=" + std::to_string(upload.bytes) + " result=" + ResultText(upload.result) +
         " ms=" + std::to_string(upload.elapsed.count()) +
         (upload.reason.empty() ? std::string() : " reason=" + Quoted(upload.reason)) +
         (upload.incident.empty() ? std::string() : " incident=" + upload.incident);
}

std::string PatientReadLine(const data::PatientReadRecord& read) {
  return "患者情報の参照 client=" + ClientText(read.client) +
         " patient=" + rtl::ZeroPadded(read.patientId, 6) + " result=" + ResultText(read.result) +
         " ms=" + std::to_string(read.elapsed.count());
}

void JournalDisplay::ShowMessage(const std::string& message) {
  journal_.Write(JournalLevel::Error, message);
}

void JournalDisplay::ShowWarning(const std::string& message) {
  journal_.Write(JournalLevel::Warning, message);
}

void JournalDisplay::UploadFinished(const data::UploadRecord& upload) {
  // A photograph that was not filed is worth a warning: the ward has to send it again.
  journal_.Write(upload.result == data::UploadRecord::Result::OK ? JournalLevel::Info : JournalLevel::Warning,
                 UploadLine(upload));
}

void JournalDisplay::PatientReadFinished(const data::PatientReadRecord& read) {
  // A client turned away is written once a minute, like every refusal: a line for each of its refused
  // requests would let one client flood the journal until it drops the lines of everyone else's reads. Those
  // refusals read nothing; the metrics count each.
  if (read.repeatedRefusal) return;
  // Info whatever the result: a failure has its own error line already, and a client turned away its warning.
  journal_.Write(JournalLevel::Info, PatientReadLine(read));
}

}  // namespace ops
