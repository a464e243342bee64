/*
 * Answers the status listener's GET and HEAD requests by path: the HTML page, Prometheus text, or
 * a health check. Each answer is built fresh from StatusSources; nothing is cached between
 * requests. Each /status and /health call therefore runs checkDatabases again, and each /metrics
 * or page request rechecks the picture root. Page joins a ServiceStatus snapshot, the database
 * probes, the picture root's look, recent journal entries and the last picture as inline JPEG.
 * Health collects what failed and answers 200 or 503.
 */
#include "ops/StatusModule.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <string>
#include <vector>

#include "ops/StatusPage.h"
#include "rtl/JsonText.h"

namespace ops {

namespace {

// The last picture as the window shows it, as Base64 of a JPEG; empty when there is none.
std::string PictureBase64(const std::shared_ptr<const imaging::RgbImage>& picture) {
  if (!picture || !picture->HoldsItsPixels()) return {};
  // QImage wraps the RGB buffer without copying it, with rows of width*3 bytes (e.g. 153 px wide
  // gives 459 bytes per row). The picture's shared_ptr keeps the buffer alive while the image is
  // encoded.
  const QImage image(picture->rgb.data(), picture->width, picture->height, picture->width * 3,
                     QImage::Format_RGB888);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  // The JPEG is written at quality 85. A failed encoding gives an empty string, and the page then
  // shows no img element.
  if (!image.save(&buffer, "JPEG", 85)) return {};
  return jpeg.toBase64().toStdString();
}

// Whether pictures can be filed: a gauge beside the service's metrics.
std::string PictureRootMetric(const data::PictureRoot::Look& look) {
  // The gauge is 1 only for State::Ready; every other state gives 0.
  return "# HELP bedsore_picture_root_ready 1 while the picture root is there, on its file system (and "
         "mounted, when required).\n# TYPE bedsore_picture_root_ready gauge\nbedsore_picture_root_ready " +
         std::string(look.state == data::PictureRoot::State::Ready ? "1" : "0") + "\n";
}

}  // namespace

void StatusModule::HandleRequest(const http::WebRequest& request, http::WebResponse& response) {
  if (request.Method() != "GET" && request.Method() != "HEAD") {
    response.StatusCode = 405;
    response.ContentType = "text/plain; charset=utf-8";
    response.Content = "GET or HEAD only\n";
    return;
  }
  const std::string& path = request.PathInfo();
  // "/" serves the same page as "/status".
  if (path == "/status" || path == "/") {
    Page(response);
  } else if (path == "/metrics") {
    response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    // The service's own metrics come first, then the picture root gauge, each ending in a line
    // feed as the text format expects.
    response.Content =
        sources_.metrics.Text(sources_.connections()) + PictureRootMetric(sources_.pictures.Check());
  } else if (path == "/health") {
    Health(response);
  } else {
    response.StatusCode = 404;
    response.ContentType = "text/plain; charset=utf-8";
    response.Content = "/status, /metrics or /health\n";
  }
}

void StatusModule::Page(http::WebResponse& response) {
  const ServiceStatus::Snapshot state = sources_.state.Take();
  // Databases are probed at request time, so the page shows their condition at the moment of
  // loading.
  const std::vector<data::DatabaseProbe> databases = sources_.checkDatabases();
  response.ContentType = "text/html; charset=utf-8";
  response.Content = StatusPage(state, databases, sources_.pictures.Check(), sources_.journal.Recent(),
                                PictureBase64(state.picture));
}

namespace {

// What was found of one database, for the administrator who reads a failed health check.
std::string DatabaseFindings(const data::DatabaseProbe& database) {
  using data::ConnectionCheck;
  // Example: new session answered, own connection answered in 12 ms →
  // {"new_session":"answered","connection":"answered","ms":12}.
  std::string found =
      std::string(R"({"new_session":")") + (database.newSessionAnswered ? "answered" : "no-answer") + "\"";
  // Without the database's own connection check, the object holds only new_session.
  if (database.own) {
    const ConnectionCheck& own = *database.own;
    switch (own.outcome) {
      case ConnectionCheck::Outcome::Answered:
        found += R"(,"connection":"answered","ms":)" + std::to_string(own.took.count());
        break;
      case ConnectionCheck::Outcome::NoAnswer:
        found += R"(,"connection":"stuck","since_seconds":)" + std::to_string(own.waitingFor.count()) +
                 R"(,"requests_waiting":)" + std::to_string(own.inLine);
        break;
      case ConnectionCheck::Outcome::Failed:
        // Only the error text is quoted through JsonQuoted; the other values are numbers or fixed
        // words that need no escaping.
        found += R"(,"connection":"failed","error":)" + rtl::JsonQuoted(own.error);
        break;
    }
  }
  return found + "}";
}

}  // namespace

void StatusModule::Health(http::WebResponse& response) {
  const bool listening = sources_.connections().listening;
  const std::vector<data::DatabaseProbe> databases = sources_.checkDatabases();
  std::vector<std::string> failed;
  // failed lists "service" first, then the failing databases' names in probe order, then
  // "pictures".
  if (!listening) failed.push_back("service");
  for (const data::DatabaseProbe& database : databases)
    if (!database.answered) failed.push_back(database.name);
  if (sources_.pictures.Check().state != data::PictureRoot::State::Ready) failed.push_back("pictures");
  response.ContentType = "application/json; charset=utf-8";
  if (failed.empty()) {
    response.Content = R"({"status":"ok"})";
    return;
  }
  response.StatusCode = 503;
  std::string answer = R"({"status":"failed","failed":[)";
  // Example: the service stopped and the pictures not ready →
  // {"status":"failed","failed":["service","pictures"]}.
  for (std::size_t i = 0; i < failed.size(); ++i) answer += (i ? "," : "") + rtl::JsonQuoted(failed[i]);
  answer += "]";
  // What was found of each database, when one of them failed.
  if (std::any_of(databases.begin(), databases.end(),
                  [](const auto& database) { return !database.answered; })) {
    // Once any database fails, findings are given for every database, including those that
    // answered, so they can be compared.
    answer += R"(,"databases":{)";
    for (std::size_t i = 0; i < databases.size(); ++i)
      answer += (i ? "," : "") + rtl::JsonQuoted(databases[i].name) + ":" + DatabaseFindings(databases[i]);
    answer += "}";
  }
  // The closing brace ends the object opened in answer, after the optional databases member.
  response.Content = answer + "}";
}

}  // namespace ops
