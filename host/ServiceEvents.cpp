#include "host/ServiceEvents.h"

namespace host {

void ServiceEvents::ServiceStarted(const std::vector<std::string>& addresses, std::uint16_t port) {
  std::string endpoints;
  for (const std::string& address : addresses) {
    if (!endpoints.empty()) endpoints += ", ";
    // An IPv6 address is bracketed so that its port stays apart.
    endpoints += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    endpoints += ":" + std::to_string(port);
  }
  FJournal.Write(JournalLevel::Info, "サービスを開始しました: " + endpoints);
}

void ServiceEvents::ServiceStopped(std::uint16_t port) {
  FJournal.Write(JournalLevel::Info, "サービスを停止しました: ポート " + std::to_string(port));
}

}  // namespace host
