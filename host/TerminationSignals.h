#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;
class QWidget;

namespace host {

// Blocks SIGTERM and SIGINT for the calling thread and every thread it makes later, so that they can be
// read from a descriptor instead of interrupting whatever runs. Call first thing in main, before any thread.
void BlockTerminationSignals();

// Closes the window when SIGTERM or SIGINT arrives, which ends the process in its normal order; so the server
// can run as a service. Reads the signals that BlockTerminationSignals held back.
class CloseOnTerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit CloseOnTerminationSignals(QWidget& window);
  ~CloseOnTerminationSignals() override;

 private:
  void ReadSignal();

  QWidget& FWindow;
  int FSignalFd;
  std::unique_ptr<QSocketNotifier> FNotifier;
};

}  // namespace host
