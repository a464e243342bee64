#include "http/HttpServer.h"

#include <vector>

#include "http/ConnectionThreads.h"
#include "http/Listeners.h"
#include "http/ModulePool.h"
#include "http/SocketAddress.h"
#include "rtl/MemoryBudget.h"
#include "rtl/Mutex.h"
#include "rtl/UniqueFd.h"

namespace http {

namespace {

constexpr std::chrono::milliseconds kReadTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kMaxBody = std::uint64_t(256) << 20;

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(WebModuleClass moduleClass) : pool_(moduleClass) {}
  ~Impl() { Stop(); }

  bool Active() const { return active_; }
  std::uint16_t ListeningPort() const { return active_ ? port_ : 0; }

  void Start() {
    if (active_) return;
    std::vector<rtl::UniqueFd> listeners =
        bindAddress_.empty() ? OpenListeners(defaultPort_) : OpenListeners(defaultPort_, bindAddress_);
    const std::uint16_t port = LocalPort(listeners.front().Get());
    auto budget = std::make_unique<rtl::MemoryBudget>(budgetBytes_);
    auto connections =
        std::make_unique<ConnectionThreads>(pool_, limits_, *budget, sink_, perimeter_, threadIdleTime_);
    // Should no thread be made, the ones made are stopped before the listeners close.
    connections->Start(listeners);
    listeners_ = std::move(listeners);
    port_ = port;
    {
      rtl::MutexLock lock(countsMutex_);
      budget_ = std::move(budget);
      connections_ = std::move(connections);
    }
    active_ = true;
    if (sink_) {
      events::ServiceStarted started{.addresses = {}, .port = ListeningPort()};
      for (const rtl::UniqueFd& listener : listeners_)
        started.addresses.push_back(LocalAddress(listener.Get()));
      sink_->Publish(started);
    }
  }

  void Stop() {
    if (!active_) return;
    const std::uint16_t port = ListeningPort();
    // New connections are refused first, then the open ones are cut and their threads waited for.
    StopListening();
    std::unique_ptr<ConnectionThreads> ending;
    {
      rtl::MutexLock lock(countsMutex_);
      ending = std::move(connections_);
    }
    ending.reset();
    {
      rtl::MutexLock lock(countsMutex_);
      earlierWaits_ += budget_->Waits();
      budget_.reset();
    }
    active_ = false;
    if (sink_) sink_->Publish(events::ServiceStopped{port});
  }

  // The listening sockets are shut down (so the port can still be told) and closed once no thread uses them.
  void StopListening() {
    if (!active_) return;
    connections_->StopAccepting();
    listeners_.clear();
  }

  bool StopAfterServing(std::chrono::milliseconds bound) {
    if (!active_) return true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    connections_->StopAccepting();
    if (!connections_->WaitUntilIdle(deadline)) {
      // What is left is cut: a request that reads or writes its connection ends at once; one held up
      // elsewhere (a disk that hangs) is left to run, and the service with it.
      connections_->CutServed();
      if (!connections_->WaitUntilIdle(std::chrono::steady_clock::now() + kCutGrace)) return false;
    }
    Stop();
    return true;
  }

  std::uint16_t defaultPort_ = 80;
  ReadLimits limits_{kReadTimeout, kMaxBody, rtl::kPictureWorkMemory};
  std::size_t budgetBytes_ = rtl::RequestMemoryBudgetFor(rtl::ProcessMemoryLimit());
  events::Sink* sink_ = nullptr;
  Perimeter perimeter_;
  std::chrono::milliseconds threadIdleTime_ = ConnectionThreads::kIdleTime;
  std::string bindAddress_;

  HttpServer::ConnectionCounts Connections() const {
    rtl::MutexLock lock(countsMutex_);
    HttpServer::ConnectionCounts counts;
    counts.bodyMemoryWaits = earlierWaits_;
    if (!connections_) return counts;
    const ConnectionThreads::Counts threads = connections_->Count();
    counts.open = threads.open;
    counts.threads = threads.threads;
    if (budget_) {
      counts.bodyMemory = budget_->total();
      counts.bodyMemoryInUse = budget_->InUse();
      counts.bodyMemoryWaiting = budget_->Waiting();
      counts.bodyMemoryWaits += budget_->Waits();
    }
    return counts;
  }

 private:
  ModulePool pool_;
  std::vector<rtl::UniqueFd> listeners_;
  // The connection threads and the budget are asked from other threads while they change. Taken before the
  // connection threads' mutex and the budget's.
  mutable rtl::Mutex countsMutex_;
  // Outlives the threads that take from it.
  std::unique_ptr<rtl::MemoryBudget> budget_ GUARDED_BY(countsMutex_);
  // Changed under countsMutex_ only by Start and Stop, which never run at once (the window starts the service
  // only once a stop has ended); they and the stop's steps (stop accepting, wait for the requests under way)
  // read it without the mutex, the counts' readers on other threads under it.
  std::unique_ptr<ConnectionThreads> connections_;
  std::uint64_t earlierWaits_ GUARDED_BY(countsMutex_) =
      0;                    // waits for body memory in earlier starts' budgets
  std::uint16_t port_ = 0;  // taken when listening starts, so that it stays known while a stop goes on
  bool active_ = false;
};

HttpServer::HttpServer(WebModuleClass moduleClass) : impl_(std::make_unique<Impl>(moduleClass)) {}
HttpServer::~HttpServer() = default;

bool HttpServer::Active() const {
  return impl_->Active();
}

void HttpServer::SetActive(bool active) {
  if (active)
    impl_->Start();
  else
    impl_->Stop();
}

void HttpServer::StopListening() {
  impl_->StopListening();
}

std::uint16_t HttpServer::DefaultPort() const {
  return impl_->defaultPort_;
}
void HttpServer::SetDefaultPort(std::uint16_t port) {
  impl_->defaultPort_ = port;
}

// Bindings are made from the default port at each start and dropped at each stop, so there are none to clear.
void HttpServer::ClearBindings() {}

std::uint16_t HttpServer::ListeningPort() const {
  return impl_->ListeningPort();
}
void HttpServer::SetReadTimeout(std::chrono::milliseconds timeout) {
  impl_->limits_.timeout = timeout;
}
void HttpServer::SetMemoryBudget(std::size_t total, std::size_t workMemoryPerBody) {
  impl_->budgetBytes_ = total;
  impl_->limits_.workMemory = workMemoryPerBody;
}
void HttpServer::SetPerimeter(const Perimeter& perimeter) {
  impl_->perimeter_ = perimeter;
}
void HttpServer::SetThreadIdleTime(std::chrono::milliseconds idleTime) {
  impl_->threadIdleTime_ = idleTime;
}

void HttpServer::SetBindAddress(const std::string& address) {
  impl_->bindAddress_ = address;
}

HttpServer::ConnectionCounts HttpServer::Connections() const {
  return impl_->Connections();
}

bool HttpServer::StopAfterServing(std::chrono::milliseconds bound) {
  return impl_->StopAfterServing(bound);
}

void HttpServer::SetEventSink(events::Sink* sink) {
  impl_->sink_ = sink;
}

}  // namespace http
