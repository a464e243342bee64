/*
 * Forwards the HTTP service's observer calls to the objects handed to the constructor. Start, stop
 * and cut requests become journal lines, and a start also updates the service state and sends
 * systemd a readiness notice. Each request, database failure and refusal is counted in the
 * metrics, and a failure's whole text goes to the operator display. It keeps no state of its own
 * beyond those references and the refusal journal.
 */
#include "host/ServiceEvents.h"

#include "host/Version.h"
#include "pg/EDatabaseError.h"
#include "rtl/BracketedHost.h"
#include "rtl/Exception.h"
#include "web/WebModule1.h"

namespace host {

void ServiceEvents::ServiceStarted(const std::vector<std::string>& addresses, std::uint16_t port) {
  std::string endpoints;
  // Builds one "host:port" item per address, joined by ", ", with the same port on each; an empty
  // address list leaves the endpoint text empty.
  for (const std::string& address : addresses) {
    if (!endpoints.empty()) endpoints += ", ";
    endpoints += rtl::BracketedHost(address);
    endpoints += ":" + std::to_string(port);
  }
  journal_.Write(ops::JournalLevel::Info,
                 "サービスを開始しました: " + endpoints + "; bedsore-server " + BuildVersion().Text());
  // The state is told before the notice is sent, so the STATUS text already reflects the listening
  // port.
  state_.Listening(port);
  // Also after 停止 and 起動: systemd takes a second READY=1 as it is.
  notifier_.Notify("READY=1\nSTATUS=" + ops::StatusValue(state_.StatusLine()));
}

void ServiceEvents::ServiceStopped(std::uint16_t port) {
  journal_.Write(ops::JournalLevel::Info, "サービスを停止しました: ポート " + std::to_string(port));
  state_.Stopped();
}

void ServiceEvents::RequestBegun() {
  metrics_.RequestBegun();
}

void ServiceEvents::RequestEnded(const http::ServedRequest& request) {
  metrics_.RequestEnded(web::ActionName(request.method, request.path), request.status, request.bodyBytes,
                        request.elapsed);
}

void ServiceEvents::Answered(int status) {
  metrics_.Answered(status);
}

void ServiceEvents::RequestFailed(std::string_view incident, const std::exception& failure,
                                  std::string_view method, std::string_view path) {
  // Only a pg::EDatabaseError, or a type derived from it, counts as a database failure for the
  // request's action; the operator is shown every failure either way.
  if (dynamic_cast<const pg::EDatabaseError*>(&failure))
    metrics_.DatabaseFailed(web::ActionName(method, path));
  operator_.ShowFailure("障害番号 " + std::string(incident) + ": " + rtl::ClassNameOf(failure) + ": " +
                        failure.what());
}

void ServiceEvents::RequestCut(std::string_view client, std::string_view method, std::string_view path,
                               std::uint64_t bytesReceived) {
  // The path is the client's text: kept to one bounded line, quoted like the audit line's file name.
  std::string quoted = "\"";
  // Each double quote and backslash gets a backslash before it, so a path a"b is logged as "a\"b"
  // and cannot end the quoted field early.
  for (char c : ops::OneLine(path, 255)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  journal_.Write(
      ops::JournalLevel::Warning,
      "受信中の要求を停止のため打ち切りました client=" + std::string(client.empty() ? "-" : client) +
          " method=" + std::string(method) + " path=" + quoted + " bytes=" + std::to_string(bytesReceived));
}

void ServiceEvents::Refused(std::string_view cause, std::string_view client) {
  metrics_.Refused(cause);
  refusals_.Report(cause, client);
}

}  // namespace host
