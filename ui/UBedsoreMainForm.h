#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "events/Events.h"
#include "http/HttpServer.h"
#include "http/WebModule.h"
#include "ui/MessageList.h"
#include "ui/OperatorMessageBoxes.h"

namespace Ui {
class T_BedsoreMainForm;
}

class QCloseEvent;
class QLabel;
class QPaintEvent;
class QShowEvent;

namespace ui {

// The server control window: owns the HTTP service, lets the operator stop and start it on the port of
// EditPort, and shows the configuration and the last upload. Lives on the UI thread, which never waits for a
// request: a stop closes the listeners at once and waits for the connection threads on a thread of its own.
class T_BedsoreMainForm : public QWidget {
  Q_OBJECT

 public:
  enum class ServiceState { Stopped, Listening, Stopping };

  // How long a stop lets the requests being read or served finish and be answered (停止, closing the window,
  // a service stop): the same as without a screen. What is left then is cut.
  static constexpr std::chrono::seconds kStopBound{30};
  // How long closing the window waits for requests still in progress before the process ends without them:
  // the stop's bound, the time given to what it cut, and a moment for the connection threads to end.
  static constexpr std::chrono::seconds kEndOfServiceBound =
      kStopBound + http::HttpServer::kCutGrace + std::chrono::seconds(1);

  // Builds the controls and runs FormCreate, as the window's create handler.
  explicit T_BedsoreMainForm(http::WebModuleClass moduleClass, QWidget* parent = nullptr);
  ~T_BedsoreMainForm() override;

  void FormCreate();
  void FormShow();
  void StartServer();
  // Every start fails with `reason` from now on: the service's settings could not be read.
  void RefuseToStart(std::string reason) { FStartRefusal = std::move(reason); }
  void ButtonStartClick();
  void ButtonStopClick();
  void FormCLS();
  void ApplicationEvents1Idle();

  // Writes a value label and fits it to its text.
  void SetValueLabel(QLabel* label, const QString& text);

  // The application's error message box, owned by the window and not waited for.
  // A failed start's box is closed by the next start that succeeds.
  void ShowError(const std::string& message, MessageKind kind = MessageKind::Other);
  // The box for a failure that left a create handler, naming the exception's class.
  void ShowApplicationError(const std::exception& failure);
  // A plain message for the operator, owned by the window and not waited for.
  void ShowMessage(const std::string& message);
  // Marks the last upload filed or not, and why not in words the ward understands. A photograph not filed
  // leaves no thumbnail, so that the failed file's name is never shown beside an earlier photograph.
  void ShowUploadResult(const events::Upload& upload);
  // A failed request's or upload's message: into the window's message list, never a box.
  void ListMessage(const std::string& message);
  const MessageList& Messages() const { return FMessages; }
  // Who else is told each error the window shows (the journal), besides the operator.
  void CopyErrorsTo(std::function<void(const std::string&)> copy) { FErrorCopy = std::move(copy); }

  ServiceState State() const { return FState; }
  // For the end of the process, once the event loop has ended: stops the service if it still runs and waits
  // for its connection threads until kEndOfServiceBound after the window was closed (or after now). False
  // when requests still run then; their threads use the data module and this window, so neither may be
  // released, and the process has to end without them.
  bool EndService();
  std::chrono::steady_clock::time_point EndDeadline() const { return FEndDeadline; }

  Ui::T_BedsoreMainForm& Controls() { return *ui; }
  // Not to be used while State() is Stopping (the service is being stopped on another thread then), except
  // for its Connections(), which any thread may read.
  http::HttpServer& Server() { return *FServer; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Runs one of the window's handlers; a failure becomes the error message box.
  template <typename Handler>
  void Guarded(Handler handler, MessageKind kind = MessageKind::Other);
  void ApplyFonts();
  void BeginStop();
  void StopEnded();
  void ShowServiceState();

  std::unique_ptr<Ui::T_BedsoreMainForm> ui;
  http::WebModuleClass FModuleClass;
  std::unique_ptr<http::HttpServer> FServer;
  std::function<void(const std::string&)> FErrorCopy;
  std::string FStartRefusal;
  ServiceState FState = ServiceState::Stopped;
  // The rest of a stop, running on a thread of its own; made after FServer, so it is waited for before the
  // service goes.
  std::future<void> FStopping;
  bool FPainted = false;
  bool FClosing = false;
  bool FGaveUpWaiting = false;
  std::chrono::steady_clock::time_point FEndDeadline;
  QTimer FEndBound;
  // While a stop waits for requests: when its bound passes, and a timer that keeps the count in sight.
  std::chrono::steady_clock::time_point FStopDeadline;
  QTimer FStopProgress;
  // Made once the controls are: boxes keep the settings in sight.
  std::unique_ptr<OperatorMessageBoxes> FBoxes;
  MessageList FMessages;
};

// The process-wide window, set while it exists.
extern T_BedsoreMainForm* BedsoreMainForm;

}  // namespace ui
