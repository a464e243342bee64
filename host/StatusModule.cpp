#include "host/StatusModule.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "host/StatusPage.h"

namespace host {

namespace {

// The last picture as the window shows it, as Base64 of a JPEG; empty when there is none.
std::string PictureBase64(const data::DisplayPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgb.size() < std::size_t(picture.width) * std::size_t(picture.height) * 3)
    return {};
  const QImage image(picture.rgb.data(), picture.width, picture.height, picture.width * 3,
                     QImage::Format_RGB888);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPEG", 85)) return {};
  return jpeg.toBase64().toStdString();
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
  if (path == "/status" || path == "/") {
    Page(response);
  } else if (path == "/metrics") {
    response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    response.Content = FSources.metrics.Text(FSources.connections());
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
  response.ContentType = "text/html; charset=utf-8";
  response.Content = StatusPage(state, FSources.journal.Recent(), PictureBase64(state.picture));
}

void StatusModule::Health(http::WebResponse& response) {
  const bool listening = FSources.connections().listening;
  std::string failed;
  if (!listening) failed = "\"service\"";
  for (const HealthCheck::Database& database : FSources.health.CheckDatabases())
    if (!database.answered) failed += (failed.empty() ? "\"" : ",\"") + database.name + "\"";
  response.ContentType = "application/json; charset=utf-8";
  if (failed.empty()) {
    response.Content = R"({"status":"ok"})";
  } else {
    response.StatusCode = 503;
    response.Content = R"({"status":"failed","failed":[)" + failed + "]}";
  }
}

}  // namespace host
