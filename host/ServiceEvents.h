#pragma once

#include "host/Journal.h"
#include "http/ServiceObserver.h"

namespace host {

// What the client service's starts and stops tell an administrator: a journal line each.
class ServiceEvents : public http::ServiceObserver {
 public:
  explicit ServiceEvents(Journal& journal) : FJournal(journal) {}

  void ServiceStarted(const std::vector<std::string>& addresses, std::uint16_t port) override;
  void ServiceStopped(std::uint16_t port) override;

 private:
  Journal& FJournal;
};

}  // namespace host
