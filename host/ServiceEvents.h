#pragma once

#include <array>
#include <string_view>

#include "data/Display.h"
#include "http/ServiceObserver.h"
#include "ops/Journal.h"
#include "ops/RefusalJournal.h"
#include "ops/ServiceMetrics.h"
#include "ops/ServiceStatus.h"
#include "ops/SystemdNotifier.h"
#include "web/WebModule1.h"

namespace host {

// The causes the actions' handlers turn a client away for, shown in the metrics from the start beside the
// service's own.
inline constexpr std::array<std::string_view, 1> kHandlerRefusalCauses = {web::kPatientReadsRefusal};

// What the client service tells an administrator: each start and stop is a journal line, a change of the
// service state for the status line and page, and systemd's READY=1 once it listens; the whole message of a
// failure that its client only saw as an incident number goes to the operator (window and journal) under that
// number; each request is counted for the metrics, and so is each refusal, which is also a journal warning at
// most once a minute per cause and client.
class ServiceEvents : public http::ServiceObserver {
 public:
  ServiceEvents(ops::Journal& journal, data::Display& operatorDisplay, ops::ServiceStatus& state,
                const ops::SystemdNotifier& notifier, ops::ServiceMetrics& metrics)
      : journal_(journal),
        operator_(operatorDisplay),
        state_(state),
        notifier_(notifier),
        metrics_(metrics),
        refusals_(journal) {}

  void ServiceStarted(const std::vector<std::string>& addresses, std::uint16_t port) override;
  void ServiceStopped(std::uint16_t port) override;
  void RequestBegun() override;
  void RequestEnded(const http::ServedRequest& request) override;
  void Answered(int status) override;
  void RequestFailed(std::string_view incident, const std::exception& failure, std::string_view method,
                     std::string_view path) override;
  void Refused(std::string_view cause, std::string_view client) override;
  void RequestCut(std::string_view client, std::string_view method, std::string_view path,
                  std::uint64_t bytesReceived) override;

 private:
  ops::Journal& journal_;
  data::Display& operator_;
  ops::ServiceStatus& state_;
  const ops::SystemdNotifier& notifier_;
  ops::ServiceMetrics& metrics_;
  ops::RefusalJournal refusals_;
};

}  // namespace host
