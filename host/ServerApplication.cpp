#include "host/ServerApplication.h"

namespace host {

ServerApplication::ServerApplication(http::WebModuleClass moduleClass, const std::string& iniPath) {
  FMainForm = std::make_unique<T_BedsoreMainForm>(moduleClass);
  BedsoreMainForm = FMainForm.get();

  FDisplay = std::make_unique<WindowDisplay>(*FMainForm);
  FDataModule = std::make_unique<data::T_DataModule_PG>(*FDisplay);
  data::DataModule_PG = FDataModule.get();
  try {
    FDataModule->DataModuleCreate(iniPath);
  } catch (const std::exception& failure) {
    // What the handler did before the failure stays done; start-up goes on with the window.
    FMainForm->ShowApplicationError(failure);
  }
}

ServerApplication::~ServerApplication() {
  FMainForm->Server().SetActive(false);

  data::DataModule_PG = nullptr;
  FDataModule.reset();
  FDisplay.reset();
  BedsoreMainForm = nullptr;
  FMainForm.reset();
}

}  // namespace host
