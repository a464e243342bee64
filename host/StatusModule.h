#pragma once

#include <functional>
#include <memory>

#include "data/PictureRoot.h"
#include "host/HealthCheck.h"
#include "host/Journal.h"
#include "host/ServiceMetrics.h"
#include "host/ServiceState.h"
#include "http/WebModule.h"

namespace host {

// What the status listener shows, owned by the process's objects; it outlives that listener.
struct StatusSources {
  const ServiceState& state;
  const Journal& journal;
  const ServiceMetrics& metrics;
  HealthCheck& health;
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
  explicit StatusModule(StatusSources& sources) : FSources(sources) {}
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override;

 private:
  void Page(http::WebResponse& response);
  void Health(http::WebResponse& response);

  StatusSources& FSources;
};

}  // namespace host
