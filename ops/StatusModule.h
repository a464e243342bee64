#pragma once

#include <functional>
#include <memory>

#include "data/DatabaseProbe.h"
#include "data/PictureRoot.h"
#include "http/WebModule.h"
#include "ops/Journal.h"
#include "ops/ServiceMetrics.h"
#include "ops/ServiceStatus.h"

namespace ops {

// What the status listener shows, owned by the process's objects; it outlives that listener.
struct StatusSources {
  const ServiceStatus& state;
  const Journal& journal;
  const ServiceMetrics& metrics;
  // Whether each database answers, checked when asked.
  std::function<std::vector<data::DatabaseProbe>()> checkDatabases;
  // The data module's picture root, whose state is looked at when asked.
  data::PictureRoot& pictures;
  // The client service's connections and whether it listens, at the moment of asking.
  std::function<ServiceMetrics::Connections()> connections;
};

// The status listener's requests, GET or HEAD only: /status (the page), /metrics (Prometheus text), /health
// (200 or 503 with a small JSON that names what failed: the service, a database, the pictures' root).
// Anything else is 404, another method 405.
class StatusModule : public http::WebModule {
 public:
  explicit StatusModule(StatusSources& sources) : sources_(sources) {}
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override;

 private:
  void Page(http::WebResponse& response);
  void Health(http::WebResponse& response);

  StatusSources& sources_;
};

}  // namespace ops
