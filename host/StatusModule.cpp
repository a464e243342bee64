/*
 * Serves the status listener's requests from the shared StatusSources: an HTML page, Prometheus
 * metrics and a JSON health check. HandleRequest refuses other methods first, then picks by path.
 * Each /status request asks the state, databases, picture root and journal afresh, and /metrics
 * adds a picture-root gauge to ServiceMetrics' text. Health gathers what failed into one JSON
 * array and adds per-database findings only when a database is among the failures.
 */
#include "host/StatusModule.h"

#include <rapidjson/document.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>

#include "host/StatusPage.h"
#include "rtl/JsonText.h"

namespace host {

namespace {

// The last picture as the window shows it, as Base64 of a JPEG; empty when there is none.
std::string PictureBase64(const data::DisplayPicture& picture) {
  // The buffer must hold width*height*3 bytes of RGB before an image is built on it; 640 by 480
  // needs 921600. A smaller buffer, or a size of 0, gives no picture rather than a read past its
  // end.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() < std::size_t(picture.width) * std::size_t(picture.height) * 3)
    return {};
  // QImage works on the bytes in place, with rows of width*3 bytes, so picture must outlive image,
  // which holds within this function.
  const QImage image(picture.rgb.data(), picture.width, picture.height, picture.width * 3,
                     QImage::Format_RGB888);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  // JPEG at quality 85; a failed encode leaves the page without a picture rather than failing the
  // page.
  if (!image.save(&buffer, "JPEG", 85)) return {};
  return jpeg.toBase64().toStdString();
}

// Whether pictures can be filed: a gauge beside the service's metrics.
std::string PictureRootMetric(const data::PictureRoot::Look& look) {
  return "# HELP bedsore_picture_root_ready 1 while the picture root is there, on its file system (and "
         "mounted, when required).\n# TYPE bedsore_picture_root_ready gauge\nbedsore_picture_root_ready " +
         std::string(look.state == data::PictureRoot::State::Ready ? "1" : "0") + "\n";
}

}  // namespace

void StatusModule::HandleRequest(const http::WebRequest& request, http::WebResponse& response) {
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    response.StatusCode = 405;
    response.ContentType = "text/plain; charset=utf-8";
    response.Content = "GET or HEAD only\n";
    return;
  }
  const std::string& path = request.PathInfo();
  if (path == "/status" || path == "/") {
    Page(response);
  } else if (path == "/metrics") {
    response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    response.Content =
        FSources.metrics.Text(FSources.connections()) + PictureRootMetric(FSources.pictures.Check());
  } else if (path == "/health") {
    Health(response);
  } else {
    response.StatusCode = 404;
    response.ContentType = "text/plain; charset=utf-8";
    response.Content = "/status, /metrics or /health\n";
  }
}

void StatusModule::Page(http::WebResponse& response) {
  const ServiceState::Snapshot state = FSources.state.Take();
  const std::vector<HealthCheck::Database> databases = FSources.health.CheckDatabases();
  response.ContentType = "text/html; charset=utf-8";
  response.Content = StatusPage(state, databases, FSources.pictures.Check(), FSources.journal.Recent(),
                                PictureBase64(state.picture));
}

namespace {

// What was found of one database, for the administrator who reads a failed health check.
rapidjson::Value DatabaseFindings(const HealthCheck::Database& database,
                                  rapidjson::Document::AllocatorType& allocator) {
  using data::ConnectionCheck;
  rapidjson::Value found(rapidjson::kObjectType);
  // new_session is always present; the connection's own details follow only when database.own
  // holds a check.
  found.AddMember("new_session", rapidjson::StringRef(database.newSessionAnswered ? "answered" : "no-answer"),
                  allocator);
  if (!database.own) return found;
  const ConnectionCheck& own = *database.own;
  switch (own.outcome) {
    case ConnectionCheck::Outcome::Answered:
      found.AddMember("connection", "answered", allocator);
      found.AddMember("ms", std::int64_t(own.took.count()), allocator);
      break;
    case ConnectionCheck::Outcome::NoAnswer:
      found.AddMember("connection", "stuck", allocator);
      found.AddMember("since_seconds", std::int64_t(own.waitingFor.count()), allocator);
      found.AddMember("requests_waiting", std::uint64_t(own.inLine), allocator);
      break;
    case ConnectionCheck::Outcome::Failed:
      found.AddMember("connection", "failed", allocator);
      // The error text is copied into the document's allocator because own.error need not outlive
      // the document; fixed literals are only referenced.
      found.AddMember("error", rapidjson::Value(own.error.c_str(), allocator), allocator);
      break;
  }
  return found;
}

}  // namespace

void StatusModule::Health(http::WebResponse& response) {
  const bool listening = FSources.connections().listening;
  const std::vector<HealthCheck::Database> databases = FSources.health.CheckDatabases();
  rapidjson::Document answer(rapidjson::kObjectType);
  auto& allocator = answer.GetAllocator();
  rapidjson::Value failed(rapidjson::kArrayType);
  // Each failing part adds one name: "service" when not listening, a database's name when it did
  // not answer, and "pictures" when the root is not Ready.
  if (!listening) failed.PushBack("service", allocator);
  for (const HealthCheck::Database& database : databases)
    if (!database.answered) failed.PushBack(rapidjson::Value(database.name.c_str(), allocator), allocator);
  if (FSources.pictures.Check().state != data::PictureRoot::State::Ready)
    failed.PushBack("pictures", allocator);
  response.ContentType = "application/json; charset=utf-8";
  // With nothing failed, the answer is a fixed text and the status code keeps the response's
  // default.
  if (failed.Empty()) {
    response.Content = R"({"status":"ok"})";
    return;
  }
  response.StatusCode = 503;
  answer.AddMember("status", "failed", allocator);
  // rapidjson moves failed into the document here, leaving the local value empty.
  answer.AddMember("failed", failed, allocator);
  // What was found of each database, when one of them failed.
  if (std::any_of(databases.begin(), databases.end(),
                  [](const auto& database) { return !database.answered; })) {
    rapidjson::Value findings(rapidjson::kObjectType);
    for (const HealthCheck::Database& database : databases)
      findings.AddMember(rapidjson::Value(database.name.c_str(), allocator),
                         DatabaseFindings(database, allocator), allocator);
    answer.AddMember("databases", findings, allocator);
  }
  response.Content = rtl::JsonText(answer);
}

}  // namespace host
