#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "rtl/UniqueFd.h"

class QSocketNotifier;

namespace ops {

// Blocks SIGTERM, SIGINT and SIGHUP for the calling thread and every thread it makes later, so that they can
// be read from a descriptor instead of interrupting whatever runs. Call first thing in main, before any
// thread. A SIGHUP that was ignored when the program started (nohup) stays ignored.
void BlockTerminationSignals();

// Runs `onSignal` with the signal's number on the UI thread when SIGTERM, SIGINT or SIGHUP arrives, so that
// the server can run as a service and end in its normal order. Reads the signals that
// BlockTerminationSignals held back.
class OnTerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit OnTerminationSignals(std::function<void(int)> onSignal);
  ~OnTerminationSignals() override;

 private:
  void ReadSignal();

  std::function<void(int)> onSignal_;
  rtl::UniqueFd signalFd_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ops
