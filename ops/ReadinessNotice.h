#pragma once

#include "events/Events.h"
#include "ops/ServiceStatus.h"
#include "ops/SystemdNotifier.h"

namespace ops {

// Tells systemd that the service is ready (READY=1, with the status line) each time the client service
// starts listening, also after 停止 and 起動: systemd takes a second READY=1 as it is. It reads the status
// line from `status`, which must have heard of the start first.
class ReadinessNotice : public events::Sink {
 public:
  ReadinessNotice(const SystemdNotifier& notifier, const ServiceStatus& status)
      : notifier_(notifier), status_(status) {}

  void Publish(const events::Event& event) override {
    if (std::holds_alternative<events::ServiceStarted>(event))
      notifier_.Notify("READY=1\nSTATUS=" + StatusValue(status_.StatusLine()));
  }

 private:
  const SystemdNotifier& notifier_;
  const ServiceStatus& status_;
};

}  // namespace ops
