#pragma once

#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "data/ConnectionHealth.h"
#include "data/DataModule_PG.h"
#include "host/EventFanOut.h"
#include "host/ServiceSettings.h"
#include "host/Version.h"
#include "http/HttpServer.h"
#include "http/WebModule.h"
#include "ops/Journal.h"
#include "ops/JournalDisplay.h"
#include "ops/ReadinessNotice.h"
#include "ops/ServiceMetrics.h"
#include "ops/ServiceStatus.h"
#include "ops/StatusModule.h"
#include "ops/SystemdNotifier.h"
#include "ops/Watchdog.h"
#include "rtl/IniFile.h"
#include "ui/UBedsoreMainForm.h"
#include "ui/WindowDisplay.h"
#include "web/WebModule1.h"

namespace host {

// Whether someone can see the window. Without a screen the window still owns the service, but nothing is
// shown in it: what the operator would have seen goes to the journal only.
enum class Screen { Window, None };

// The process's long-lived objects. Made in start-up order after the application object: the window (its
// create handler makes the HTTP service, not yet listening), then the data module, whose create handler reads
// the INI file, connects and fills the configuration labels. Released in the ending order: the service is
// stopped and its connection threads have ended before the data module and then the window go, so no
// request runs against a released data module. When they have not ended within the window's bound (a request
// hangs in a database), the process ends without releasing anything.
//
// The settings file must be there, readable and UTF-8: otherwise nothing is read or connected, and every
// start of the service fails naming the file and the cause (in the window's box; without a screen, on the
// journal before the program ends with a failure). Each section and key the program does not know is a
// warning on the journal. The port field starts from `port` (the command line's), else [Service] Port, else
// 8080.
//
// Every message to the operator is also written to the journal (`journalFd`, standard error for a service).
// When the INI file has a [Status] section with a Port, a second listener on that port (and on Address,
// 127.0.0.1 unless given: the page shows patients' names) serves the status page, the metrics and the health
// check; the client port never does.
class ServerApplication {
 public:
  ServerApplication(http::WebModuleClass moduleClass, const std::string& iniPath,
                    Screen screen = Screen::Window, int journalFd = STDERR_FILENO,
                    std::optional<std::uint16_t> port = std::nullopt);
  ~ServerApplication();
  ServerApplication(const ServerApplication&) = delete;
  ServerApplication& operator=(const ServerApplication&) = delete;

  ui::T_BedsoreMainForm& MainForm() { return *mainForm_; }
  data::T_DataModule_PG& DataModule() { return *dataModule_; }
  ops::Journal& OperatorJournal() { return journal_; }
  const ops::ServiceStatus& State() const { return state_; }

  // Without a screen nobody can press 起動 after a failed start: starts the service on the port field's port
  // and, when that fails, writes why to the journal and returns false.
  bool StartWithoutScreen();

  // A service stop (SIGTERM): systemd is told; without a screen, no new client is taken and the requests
  // being served are answered, for at most kStopBound, then the client service is stopped; when a request
  // then still runs (a disk that hangs holds it), the process ends without it at once. With a window, closing
  // it makes the same stop without holding up the window.
  void StopAfterServing();
  static constexpr std::chrono::seconds kStopBound = ui::T_BedsoreMainForm::kStopBound;

  // The status listener's port while it listens, otherwise 0.
  std::uint16_t StatusPort() const;

 private:
  void ReportStartupFailure(const std::exception& failure);
  // Reads the settings file strictly, once, applies the service's settings and the port field from it and
  // gives it to the others; nothing, with every start refused, when it cannot be used.
  std::optional<rtl::TIniFile> ReadSettingsFile(const std::string& iniPath,
                                                std::optional<std::uint16_t> port);
  void StartStatusListener(const rtl::TIniFile& ini);
  // The [Service] settings for the client service; a start is refused when they cannot be read.
  void ApplyServiceSettings(const rtl::TIniFile& ini);

  const Screen screen_;
  ops::Journal journal_;
  ops::SystemdNotifier notifier_;
  ops::ServiceStatus state_{[this] { notifier_.Notify("STATUS=" + ops::StatusValue(state_.StatusLine())); }};
  ops::JournalDisplay journalDisplay_{journal_, BuildVersion().Text()};
  ops::ReadinessNotice readiness_{notifier_, state_};
  ops::ServiceMetrics metrics_{web::ActionNames(), data::kConnectionNames, web::kRefusalCauses};
  std::unique_ptr<ui::T_BedsoreMainForm> mainForm_;
  std::unique_ptr<ui::WindowDisplay> windowDisplay_;
  std::unique_ptr<EventFanOut> events_;  // where the service, the actions and the data module publish
  std::unique_ptr<data::T_DataModule_PG> dataModule_;
  std::optional<data::InstalledDataModule> installedDataModule_;
  std::unique_ptr<ops::Watchdog> watchdog_;
  std::unique_ptr<ops::StatusSources> statusSources_;
  std::unique_ptr<http::HttpServer> statusServer_;
  std::future<void> connectionStep_;  // the data module's connections, opened beside the UI thread
  bool requestsLeftRunning_ = false;  // a stop left requests running that nothing may wait for

  void ReportConnectionStep();
};

}  // namespace host
