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

// Whether pictures can be filed: a gauge beside the service's metrics.
std::string PictureRootMetric(const data::PictureRoot::Look& look) {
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
  response.ContentType = "text/html; charset=utf-8";
  response.Content =
      StatusPage(state, FSources.pictures.Check(), FSources.journal.Recent(), PictureBase64(state.picture));
}

void StatusModule::Health(http::WebResponse& response) {
  const bool listening = FSources.connections().listening;
  std::string failed;
  if (!listening) failed = "\"service\"";
  for (const HealthCheck::Database& database : FSources.health.CheckDatabases())
    if (!database.answered) failed += (failed.empty() ? "\"" : ",\"") + database.name + "\"";
  if (FSources.pictures.Check().state != data::PictureRoot::State::Ready)
    failed += failed.empty() ? "\"pictures\"" : ",\"pictures\"";
  response.ContentType = "application/json; charset=utf-8";
  if (failed.empty()) {
    response.Content = R"({"status":"ok"})";
  } else {
    response.StatusCode = 503;
    response.Content = R"({"status":"failed","failed":[)" + failed + "]}";
  }
}

}  // namespace host
