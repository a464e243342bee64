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
    : FScreen(screen), FJournal(journalFd) {
  FMainForm = std::make_unique<ui::T_BedsoreMainForm>(moduleClass);
  ui::BedsoreMainForm = FMainForm.get();
  FMainForm->CopyErrorsTo(
      [this](const std::string& message) { FJournal.Write(ops::JournalLevel::Error, message); });

  std::vector<data::Display*> displays;
  if (FScreen == Screen::Window) {
    FWindowDisplay = std::make_unique<ui::WindowDisplay>(*FMainForm);
    displays.push_back(FWindowDisplay.get());
  }
  displays.push_back(&FJournalDisplay);
  displays.push_back(&FState);
  displays.push_back(&FMetrics);
  FDisplay = std::make_unique<DisplayFanOut>(std::move(displays));
  FServiceEvents = std::make_unique<ServiceEvents>(FJournal, *FDisplay, FState, FNotifier, FMetrics);
  FMainForm->Server().SetObserver(FServiceEvents.get());
  ApplyServiceSettings(iniPath);
  FDataModule = std::make_unique<data::T_DataModule_PG>(*FDisplay);
  FInstalledDataModule.emplace(*FDataModule);
  // Settings that cannot be read leave nothing to connect to or to show; the window still opens and says why.
  const bool settingsRead = CheckSettingsFile(iniPath, port);
  if (settingsRead) {
    try {
      const data::Settings settings = FDataModule->ReadConfiguration(iniPath);
      // A database server may take up to the connection time-out to answer; meanwhile the window is shown and
      // answers, and requests that come first wait for the connections at the data module, as if they had
      // come after them.
      FConnectionStep = std::async(std::launch::async, [this, settings] {
        const auto report = qScopeGuard([this] {
          QMetaObject::invokeMethod(
              FMainForm.get(), [this] { ReportConnectionStep(); }, Qt::QueuedConnection);
        });
        FDataModule->ConnectionStep(settings);
      });
    } catch (const std::exception& failure) {
      // What the handler did before the failure stays done; start-up goes on with the window.
      ReportStartupFailure(failure);
    }
  }
  FWatchdog = std::make_unique<ops::Watchdog>(FNotifier, [this]() -> std::optional<std::uint16_t> {
    // A stop in progress is deliberate, and the service belongs to the thread that stops it.
    if (FMainForm->State() != ui::T_BedsoreMainForm::ServiceState::Listening) return std::nullopt;
    return FMainForm->Server().ListeningPort();
  });
  if (settingsRead) StartStatusListener(iniPath);
}

bool ServerApplication::CheckSettingsFile(const std::string& iniPath, std::optional<std::uint16_t> port) {
  const char* const kNotStarted = " (設定を直して起動し直すまで、サービスを開始しません)";
  try {
    const rtl::TIniFile ini = rtl::TIniFile::Load(iniPath);
    for (const std::string& warning : UnknownSettings(ini, iniPath))
      FJournal.Write(ops::JournalLevel::Warning, warning);
    if (!port) port = ReadServicePort(ini);
  } catch (const std::exception& failure) {
    FMainForm->RefuseToStart(failure.what() + std::string(kNotStarted));
    return false;
  }
  // The field's last value is not kept from one run to the next: each start begins from the settings.
  FMainForm->Controls().EditPort->setText(QString::number(port.value_or(kDefaultPort)));
  return true;
}

void ServerApplication::ReportConnectionStep() {
  if (!FConnectionStep.valid()) return;
  try {
    FConnectionStep.get();
  } catch (const std::exception& failure) {
    ReportStartupFailure(failure);
  }
}

ServerApplication::~ServerApplication() {
  FNotifier.Notify("STOPPING=1");
  FWatchdog.reset();
  if (FRequestsLeftRunning || !FMainForm->EndService() ||
      (FConnectionStep.valid() &&
       FConnectionStep.wait_until(FMainForm->EndDeadline()) != std::future_status::ready)) {
    FJournal.Write(ops::JournalLevel::Warning, "処理中の要求が終わらないまま終了します");
    // Their clients have no answer, and will have none: the uploads among them are told as cut.
    FDataModule->Uploads().CutAll();
    EndProcessWithoutWaiting();
  }
  FMainForm->Server().SetObserver(nullptr);
  FStatusServer.reset();

  FInstalledDataModule.reset();
  FDataModule.reset();
  FDisplay.reset();
  FWindowDisplay.reset();
  ui::BedsoreMainForm = nullptr;
  FMainForm.reset();
}

void ServerApplication::ReportStartupFailure(const std::exception& failure) {
  FJournal.Write(ops::JournalLevel::Error,
                 "アプリケーションエラー: " + rtl::ClassNameOf(failure) + ": " + failure.what());
  if (FScreen == Screen::Window) FMainForm->ShowApplicationError(failure);
}

void ServerApplication::ApplyServiceSettings(const std::string& iniPath) {
  try {
    FMainForm->Server().SetPerimeter(ReadServiceSettings(rtl::TIniFile(iniPath)).perimeter);
  } catch (const std::exception& failure) {
    // Told when the service would start: in the window's box, or on the journal before a headless program
    // ends with a failure.
    FMainForm->RefuseToStart(std::string(failure.what()) +
                             " (設定を直して起動し直すまで、サービスを開始しません)");
  }
}

bool ServerApplication::StartWithoutScreen() {
  try {
    FMainForm->StartServer();
    return true;
  } catch (const http::EBindError& failure) {
    // The window shows its port beside the box; the journal has no field beside it.
    FJournal.Write(ops::JournalLevel::Error,
                   failure.what() + (failure.InUse() ? " (" + failure.Endpoint() + ")" : std::string()));
    return false;
  } catch (const std::exception& failure) {
    FJournal.Write(ops::JournalLevel::Error, failure.what());
    return false;
  }
}

void ServerApplication::StopAfterServing() {
  FNotifier.Notify("STOPPING=1");
  // With a window, its own stop keeps it answering while the requests end: waiting here would hold up the UI
  // thread. A stop the window began owns the service until it has ended.
  if (FScreen == Screen::None && FMainForm->State() == ui::T_BedsoreMainForm::ServiceState::Listening)
    FRequestsLeftRunning = !FMainForm->Server().StopAfterServing(kStopBound);
}

std::uint16_t ServerApplication::StatusPort() const {
  return FStatusServer && FStatusServer->Active() ? FStatusServer->ListeningPort() : 0;
}

void ServerApplication::StartStatusListener(const std::string& iniPath) {
  const rtl::TIniFile ini(iniPath);
  const std::string portText = ini.ReadString("Status", "Port", "");
  if (portText.empty()) return;
  std::string address = ini.ReadString("Status", "Address", "");
  if (address.empty()) address = "127.0.0.1";
  try {
    const std::int32_t port = rtl::ParseInteger(portText);
    if (port < 1 || port > 65535)
      throw rtl::EConvertError("'" + portText + "' はポート番号 (1〜65535) ではありません");
    FHealth = std::make_unique<HealthCheck>(data::ReadSettings(iniPath), FDataModule.get());
    FStatusSources = std::make_unique<ops::StatusSources>(ops::StatusSources{
        FState, FJournal, FMetrics, [health = FHealth.get()] { return health->CheckDatabases(); },
        FDataModule->Pictures(),
        [this] {
          const http::HttpServer::ConnectionCounts counts = FMainForm->Server().Connections();
          return ops::ServiceMetrics::Connections{
              counts.open,           counts.threads,         FState.Take().listening,
              counts.bodyMemory,     counts.bodyMemoryInUse, counts.bodyMemoryWaiting,
              counts.bodyMemoryWaits};
        }});
    FStatusServer = std::make_unique<http::HttpServer>(
        [sources = FStatusSources.get()] { return std::make_unique<ops::StatusModule>(*sources); });
    // The page is for a browser.
    http::Perimeter perimeter;
    perimeter.refuseBrowsers = false;
    FStatusServer->SetPerimeter(perimeter);
    FStatusServer->SetBindAddress(address);
    FStatusServer->SetDefaultPort(std::uint16_t(port));
    FStatusServer->SetActive(true);
    FJournal.Write(ops::JournalLevel::Info, "状態ページを開始しました: http://" +
                                                rtl::BracketedHost(address) + ":" + std::to_string(port) +
                                                "/status");
  } catch (const std::exception& failure) {
    // The client service matters more than its status page: it goes on without one.
    FJournal.Write(ops::JournalLevel::Error,
                   "状態ページ ([Status] " + address + ":" + portText + "): " + failure.what());
    FStatusServer.reset();
  }
}

}  // namespace host
