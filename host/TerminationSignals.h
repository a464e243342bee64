#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "rtl/UniqueFd.h"

class QSocketNotifier;

namespace host {

// Blocks SIGTERM and SIGINT for the calling thread and every thread it makes later, so that they can be
// read from a descriptor instead of interrupting whatever runs. Call first thing in main, before any thread.
void BlockTerminationSignals();

// Runs `onSignal` on the UI thread when SIGTERM or SIGINT arrives, so that the server can run as a service
// and end in its normal order. Reads the signals that BlockTerminationSignals held back.
class OnTerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit OnTerminationSignals(std::function<void()> onSignal);
  ~OnTerminationSignals() override;

 private:
  void ReadSignal();

  std::function<void()> FOnSignal;
  rtl::UniqueFd FSignalFd;
  std::unique_ptr<QSocketNotifier> FNotifier;
};

}  // namespace host
