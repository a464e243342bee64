#include "host/ServerApplication.h"

#include "rtl/Exception.h"

namespace host {

ServerApplication::ServerApplication(http::WebModuleClass moduleClass, const std::string& iniPath,
                                     Screen screen, int journalFd)
    : FScreen(screen), FJournal(journalFd) {
  FMainForm = std::make_unique<T_BedsoreMainForm>(moduleClass);
  BedsoreMainForm = FMainForm.get();
  FMainForm->CopyErrorsTo(
      [this](const std::string& message) { FJournal.Write(JournalLevel::Error, message); });

  std::vector<data::Display*> displays;
  if (FScreen == Screen::Window) {
    FWindowDisplay = std::make_unique<WindowDisplay>(*FMainForm);
    displays.push_back(FWindowDisplay.get());
  }
  displays.push_back(&FJournalDisplay);
  displays.push_back(&FState);
  FDisplay = std::make_unique<DisplayFanOut>(std::move(displays));
  FServiceEvents = std::make_unique<ServiceEvents>(FJournal, *FDisplay, FState, FNotifier);
  FMainForm->Server().SetObserver(FServiceEvents.get());
  FDataModule = std::make_unique<data::T_DataModule_PG>(*FDisplay);
  data::DataModule_PG = FDataModule.get();
  try {
    FDataModule->DataModuleCreate(iniPath);
  } catch (const std::exception& failure) {
    // What the handler did before the failure stays done; start-up goes on with the window.
    ReportStartupFailure(failure);
  }
  FWatchdog = std::make_unique<Watchdog>(FNotifier, [this]() -> std::optional<std::uint16_t> {
    if (!FMainForm->Server().Active()) return std::nullopt;
    return FMainForm->Server().ListeningPort();
  });
}

ServerApplication::~ServerApplication() {
  FNotifier.Notify("STOPPING=1");
  FWatchdog.reset();
  FMainForm->Server().SetActive(false);
  FMainForm->Server().SetObserver(nullptr);

  data::DataModule_PG = nullptr;
  FDataModule.reset();
  FDisplay.reset();
  FWindowDisplay.reset();
  BedsoreMainForm = nullptr;
  FMainForm.reset();
}

void ServerApplication::ReportStartupFailure(const std::exception& failure) {
  FJournal.Write(JournalLevel::Error,
                 "アプリケーションエラー: " + rtl::ClassNameOf(failure) + ": " + failure.what());
  if (FScreen == Screen::Window) FMainForm->ShowApplicationError(failure);
}

bool ServerApplication::StartWithoutScreen() {
  try {
    FMainForm->StartServer();
    return true;
  } catch (const std::exception& failure) {
    FJournal.Write(JournalLevel::Error, failure.what());
    return false;
  }
}

}  // namespace host
