#pragma once

#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "http/HttpServer.h"
#include "http/WebModule.h"

namespace Ui {
class T_BedsoreMainForm;
}

class QLabel;
class QShowEvent;

namespace host {

// The server control window: owns the HTTP service, lets the operator stop and start it on the port of
// EditPort, and shows the configuration and the last upload. Lives on the UI thread.
class T_BedsoreMainForm : public QWidget {
  Q_OBJECT

 public:
  // Builds the controls and runs FormCreate, as the window's create handler.
  explicit T_BedsoreMainForm(http::WebModuleClass moduleClass, QWidget* parent = nullptr);
  ~T_BedsoreMainForm() override;

  void FormCreate();
  void FormShow();
  void StartServer();
  void ButtonStartClick();
  void ButtonStopClick();
  void FormCLS();
  void ApplicationEvents1Idle();

  // Writes a value label and fits it to its text.
  void SetValueLabel(QLabel* label, const QString& text);

  // The application's error message box, owned by the window and not waited for.
  void ShowError(const std::string& message);
  // The box for a failure that left a create handler, naming the exception's class.
  void ShowApplicationError(const std::exception& failure);
  // A plain message for the operator, owned by the window and not waited for.
  void ShowMessage(const std::string& message);
  // Who else is told each error the window shows (the journal), besides the operator.
  void CopyErrorsTo(std::function<void(const std::string&)> copy) { FErrorCopy = std::move(copy); }

  Ui::T_BedsoreMainForm& Controls() { return *ui; }
  http::HttpServer& Server() { return *FServer; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Runs one of the window's handlers; a failure becomes the error message box.
  template <typename Handler>
  void Guarded(Handler handler);
  void ApplyFonts();

  std::unique_ptr<Ui::T_BedsoreMainForm> ui;
  http::WebModuleClass FModuleClass;
  std::unique_ptr<http::HttpServer> FServer;
  std::function<void(const std::string&)> FErrorCopy;
};

// The process-wide window, set while it exists.
extern T_BedsoreMainForm* BedsoreMainForm;

}  // namespace host
