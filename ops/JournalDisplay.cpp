#include "ops/JournalDisplay.h"

#include "rtl/BracketedHost.h"
#include "rtl/ZeroPadded.h"

namespace ops {

namespace {

// A file name or a path is the client's text: quoted, with quotation marks and backslashes escaped, and
// bounded, so that the line stays readable and one line.
constexpr std::size_t kMaxQuotedBytes = 255;

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : OneLine(text, kMaxQuotedBytes)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string ClientText(std::string_view client) {
  return std::string(client.empty() ? "-" : client);
}

}  // namespace

const char* ResultText(events::Upload::Result result) {
  switch (result) {
    case events::Upload::Result::OK:
      return "OK";
    case events::Upload::Result::NG:
      return "NG";
    case events::Upload::Result::Cut:
      return "cut";
    case events::Upload::Result::Failed:
      break;
  }
  return "failed";
}

const char* ResultText(events::PatientRead::Result result) {
  switch (result) {
    case events::PatientRead::Result::Found:
      return "found";
    case events::PatientRead::Result::NotFound:
      return "not-found";
    case events::PatientRead::Result::Refused:
      return "refused";
    case events::PatientRead::Result::Failed:
      break;
  }
  return "failed";
}

std::string UploadLine(const events::Upload& upload) {
  return "写真の受信 client=" + ClientText(upload.client) +
         " patient=" + rtl::ZeroPadded(upload.patientId, 6) + " file=" + Quoted(upload.fileName) +
         " bytes=" + std::to_string(upload.bytes) + " result=" + ResultText(upload.result) +
         " ms=" + std::to_string(upload.elapsed.count()) +
         (upload.reason.empty() ? std::string() : " reason=" + Quoted(upload.reason)) +
         (upload.incident.empty() ? std::string() : " incident=" + upload.incident);
}

std::string PatientReadLine(const events::PatientRead& read) {
  return "患者情報の参照 client=" + ClientText(read.client) +
         " patient=" + rtl::ZeroPadded(read.patientId, 6) + " result=" + ResultText(read.result) +
         " ms=" + std::to_string(read.elapsed.count());
}

void JournalDisplay::Publish(const events::Event& event) {
  std::visit(events::Overloaded{
                 [this](const events::OperatorMessage& message) {
                   journal_.Write(message.kind == events::OperatorMessage::Kind::Warning
                                      ? JournalLevel::Warning
                                      : JournalLevel::Error,
                                  message.text);
                 },
                 [this](const events::RequestFailed& failed) {
                   journal_.Write(JournalLevel::Error, events::OperatorText(failed));
                 },
                 [this](const events::Upload& upload) { UploadFinished(upload); },
                 [this](const events::PatientRead& read) { PatientReadFinished(read); },
                 [this](const events::ServiceStarted& started) { ServiceStarted(started); },
                 [this](const events::ServiceStopped& stopped) {
                   journal_.Write(JournalLevel::Info,
                                  "サービスを停止しました: ポート " + std::to_string(stopped.port));
                 },
                 [this](const events::Refused& refused) { refusals_.Report(refused.cause, refused.client); },
                 [this](const events::RequestCut& cut) { RequestCut(cut); }, [](const auto&) {}},
             event);
}

void JournalDisplay::ServiceStarted(const events::ServiceStarted& started) {
  std::string endpoints;
  for (const std::string& address : started.addresses) {
    if (!endpoints.empty()) endpoints += ", ";
    endpoints += rtl::BracketedHost(address);
    endpoints += ":" + std::to_string(started.port);
  }
  journal_.Write(JournalLevel::Info, "サービスを開始しました: " + endpoints + "; bedsore-server " + version_);
}

void JournalDisplay::RequestCut(const events::RequestCut& cut) {
  // The path is the client's text: kept to one bounded line, quoted like the audit line's file name.
  journal_.Write(JournalLevel::Warning,
                 "受信中の要求を停止のため打ち切りました client=" + ClientText(cut.client) +
                     " method=" + std::string(cut.method) + " path=" + Quoted(cut.path) +
                     " bytes=" + std::to_string(cut.bytesReceived));
}

void JournalDisplay::UploadFinished(const events::Upload& upload) {
  // A photograph that was not filed is worth a warning: the ward has to send it again.
  journal_.Write(upload.result == events::Upload::Result::OK ? JournalLevel::Info : JournalLevel::Warning,
                 UploadLine(upload));
}

void JournalDisplay::PatientReadFinished(const events::PatientRead& read) {
  // A client turned away is written once a minute, like every refusal: a line for each of its refused
  // requests would let one client flood the journal until it drops the lines of everyone else's reads. Those
  // refusals read nothing; the metrics count each.
  if (read.repeatedRefusal) return;
  // Info whatever the result: a failure has its own error line already, and a client turned away its warning.
  journal_.Write(JournalLevel::Info, PatientReadLine(read));
}

}  // namespace ops
