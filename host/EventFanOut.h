#pragma once

#include <vector>

#include "events/Events.h"

namespace host {

// Hands each of the service's events to every sink (the window, the journal, the status, systemd's
// readiness, the metrics), in the order they are given. Each of them returns at once, so this does too.
class EventFanOut : public events::Sink {
 public:
  explicit EventFanOut(std::vector<events::Sink*> sinks) : sinks_(std::move(sinks)) {}

  void Publish(const events::Event& event) override {
    for (events::Sink* sink : sinks_) sink->Publish(event);
  }

 private:
  const std::vector<events::Sink*> sinks_;
};

}  // namespace host
