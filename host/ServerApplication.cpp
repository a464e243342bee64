#include "host/ServerApplication.h"

#include <QScopeGuard>
#include <cstdio>
#include <cstdlib>

#include "host/SettingsFile.h"
#include "http/Listeners.h"
#include "rtl/BracketedHost.h"
#include "rtl/Exception.h"
#include "rtl/IniFile.h"
#include "rtl/IntegerOr0.h"
#include "ui/ui_UBedsoreMainForm.h"

namespace host {

namespace {

// Requests that still hang (in a database, on a disk) use the data module and the window, so neither may be
// released: the process ends around them, as their threads are abandoned.
[[noreturn]] void EndProcessWithoutWaiting() {
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace

ServerApplication::ServerApplication(http::WebModuleClass moduleClass, const std::string& iniPath,
                                     Screen screen, int journalFd, std::optional<std::uint16_t> port)
    : screen_(screen), journal_(journalFd) {
  mainForm_ = std::make_unique<ui::T_BedsoreMainForm>(moduleClass);
  ui::BedsoreMainForm = mainForm_.get();
  mainForm_->CopyErrorsTo(
      [this](const std::string& message) { journal_.Write(ops::JournalLevel::Error, message); });

  // The journal line of a start before the state that READY=1 reports, and that before the notice.
  std::vector<events::Sink*> sinks;
  if (screen_ == Screen::Window) {
    windowDisplay_ = std::make_unique<ui::WindowDisplay>(*mainForm_);
    sinks.push_back(windowDisplay_.get());
  }
  sinks.insert(sinks.end(), {&journalDisplay_, &state_, &readiness_, &metrics_});
  events_ = std::make_unique<EventFanOut>(std::move(sinks));
  mainForm_->Server().SetEventSink(events_.get());
  // The settings file is read once, here, for all who need it: the service's perimeter, the port field, the
  // data module and the status listener. Settings that cannot be read leave nothing to connect to or to show;
  // the window still opens and says why.
  const std::optional<rtl::TIniFile> settingsFile = ReadSettingsFile(iniPath, port);
  dataModule_ = std::make_unique<data::T_DataModule_PG>(*events_);
  installedDataModule_.emplace(*dataModule_);
  if (settingsFile) {
    try {
      const data::Settings settings = dataModule_->ReadConfiguration(*settingsFile);
      // A database server may take up to the connection time-out to answer; meanwhile the window is shown and
      // answers, and requests that come first wait for the connections at the data module, as if they had
      // come after them.
      connectionStep_ = std::async(std::launch::async, [this, settings] {
        const auto report = qScopeGuard([this] {
          QMetaObject::invokeMethod(
              mainForm_.get(), [this] { ReportConnectionStep(); }, Qt::QueuedConnection);
        });
        dataModule_->ConnectionStep(settings);
      });
    } catch (const std::exception& failure) {
      // What the handler did before the failure stays done; start-up goes on with the window.
      ReportStartupFailure(failure);
    }
  }
  watchdog_ = std::make_unique<ops::Watchdog>(notifier_, [this]() -> std::optional<std::uint16_t> {
    // A stop in progress is deliberate, and the service belongs to the thread that stops it.
    if (mainForm_->State() != ui::T_BedsoreMainForm::ServiceState::Listening) return std::nullopt;
    return mainForm_->Server().ListeningPort();
  });
  if (settingsFile) StartStatusListener(*settingsFile);
}

std::optional<rtl::TIniFile> ServerApplication::ReadSettingsFile(const std::string& iniPath,
                                                                 std::optional<std::uint16_t> port) {
  const char* const kNotStarted = " (設定を直して起動し直すまで、サービスを開始しません)";
  std::optional<rtl::TIniFile> ini;
  try {
    ini.emplace(rtl::TIniFile::Load(iniPath));
  } catch (const std::exception& failure) {
    mainForm_->RefuseToStart(failure.what() + std::string(kNotStarted));
    return std::nullopt;
  }
  ApplyServiceSettings(*ini);
  try {
    for (const std::string& warning : UnknownSettings(*ini, iniPath))
      journal_.Write(ops::JournalLevel::Warning, warning);
    if (!port) port = ReadServicePort(*ini);
  } catch (const std::exception& failure) {
    mainForm_->RefuseToStart(failure.what() + std::string(kNotStarted));
    return std::nullopt;
  }
  // The field's last value is not kept from one run to the next: each start begins from the settings.
  mainForm_->Controls().EditPort->setText(QString::number(port.value_or(kDefaultPort)));
  return ini;
}

void ServerApplication::ReportConnectionStep() {
  if (!connectionStep_.valid()) return;
  try {
    connectionStep_.get();
  } catch (const std::exception& failure) {
    ReportStartupFailure(failure);
  }
}

ServerApplication::~ServerApplication() {
  notifier_.Notify("STOPPING=1");
  watchdog_.reset();
  if (requestsLeftRunning_ || !mainForm_->EndService() ||
      (connectionStep_.valid() &&
       connectionStep_.wait_until(mainForm_->EndDeadline()) != std::future_status::ready)) {
    journal_.Write(ops::JournalLevel::Warning, "処理中の要求が終わらないまま終了します");
    // Their clients have no answer, and will have none: the uploads among them are told as cut.
    dataModule_->Uploads().CutAll();
    EndProcessWithoutWaiting();
  }
  mainForm_->Server().SetEventSink(nullptr);
  statusServer_.reset();

  installedDataModule_.reset();
  dataModule_.reset();
  events_.reset();
  windowDisplay_.reset();
  ui::BedsoreMainForm = nullptr;
  mainForm_.reset();
}

void ServerApplication::ReportStartupFailure(const std::exception& failure) {
  journal_.Write(ops::JournalLevel::Error,
                 "アプリケーションエラー: " + rtl::ClassNameOf(failure) + ": " + failure.what());
  if (screen_ == Screen::Window) mainForm_->ShowApplicationError(failure);
}

void ServerApplication::ApplyServiceSettings(const rtl::TIniFile& ini) {
  try {
    mainForm_->Server().SetPerimeter(ReadServiceSettings(ini).perimeter);
  } catch (const std::exception& failure) {
    // Told when the service would start: in the window's box, or on the journal before a headless program
    // ends with a failure.
    mainForm_->RefuseToStart(std::string(failure.what()) +
                             " (設定を直して起動し直すまで、サービスを開始しません)");
  }
}

bool ServerApplication::StartWithoutScreen() {
  try {
    mainForm_->StartServer();
    return true;
  } catch (const http::EBindError& failure) {
    // The window shows its port beside the box; the journal has no field beside it.
    journal_.Write(ops::JournalLevel::Error,
                   failure.what() + (failure.InUse() ? " (" + failure.Endpoint() + ")" : std::string()));
    return false;
  } catch (const std::exception& failure) {
    journal_.Write(ops::JournalLevel::Error, failure.what());
    return false;
  }
}

void ServerApplication::StopAfterServing() {
  notifier_.Notify("STOPPING=1");
  // With a window, its own stop keeps it answering while the requests end: waiting here would hold up the UI
  // thread. A stop the window began owns the service until it has ended.
  if (screen_ == Screen::None && mainForm_->State() == ui::T_BedsoreMainForm::ServiceState::Listening)
    requestsLeftRunning_ = !mainForm_->Server().StopAfterServing(kStopBound);
}

std::uint16_t ServerApplication::StatusPort() const {
  return statusServer_ && statusServer_->Active() ? statusServer_->ListeningPort() : 0;
}

void ServerApplication::StartStatusListener(const rtl::TIniFile& ini) {
  const std::string portText = ini.ReadString("Status", "Port", "");
  if (portText.empty()) return;
  std::string address = ini.ReadString("Status", "Address", "");
  if (address.empty()) address = "127.0.0.1";
  try {
    const std::int32_t port = rtl::ParseInteger(portText);
    if (port < 1 || port > 65535)
      throw rtl::EConvertError("'" + portText + "' はポート番号 (1〜65535) ではありません");
    statusSources_ = std::make_unique<ops::StatusSources>(ops::StatusSources{
        state_, journal_, metrics_, [module = dataModule_.get()] { return module->ProbeDatabases(); },
        dataModule_->Pictures(),
        [this] {
          const http::HttpServer::ConnectionCounts counts = mainForm_->Server().Connections();
          return ops::ServiceMetrics::Connections{
              counts.open,           counts.threads,         state_.Take().listening,
              counts.bodyMemory,     counts.bodyMemoryInUse, counts.bodyMemoryWaiting,
              counts.bodyMemoryWaits};
        }});
    statusServer_ = std::make_unique<http::HttpServer>(
        [sources = statusSources_.get()] { return std::make_unique<ops::StatusModule>(*sources); });
    // The page is for a browser.
    http::Perimeter perimeter;
    perimeter.refuseBrowsers = false;
    statusServer_->SetPerimeter(perimeter);
    statusServer_->SetBindAddress(address);
    statusServer_->SetDefaultPort(std::uint16_t(port));
    statusServer_->SetActive(true);
    journal_.Write(ops::JournalLevel::Info, "状態ページを開始しました: http://" +
                                                rtl::BracketedHost(address) + ":" + std::to_string(port) +
                                                "/status");
  } catch (const std::exception& failure) {
    // The client service matters more than its status page: it goes on without one.
    journal_.Write(ops::JournalLevel::Error,
                   "状態ページ ([Status] " + address + ":" + portText + "): " + failure.what());
    statusServer_.reset();
  }
}

}  // namespace host
