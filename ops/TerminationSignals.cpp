/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on the Qt event loop. BlockTerminationSignals blocks
 * them with pthread_sigmask. OnTerminationSignals opens a signalfd for the same set and lets a
 * QSocketNotifier call ReadSignal when it becomes readable. Blocking must come first: otherwise
 * the signals' default action would end the process before the descriptor is read. Failures throw
 * rtl::Exception with the system's message.
 */
#include "ops/TerminationSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <string>

#include "rtl/Exception.h"

namespace ops {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  // pthread_sigmask returns its error number instead of setting errno, hence strerror(error).
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
    throw rtl::Exception(std::string("pthread_sigmask: ") + std::strerror(error));
}

OnTerminationSignals::OnTerminationSignals(std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
  const sigset_t set = TerminationSet();
  // Non-blocking, so the read loop in ReadSignal ends once no signal is pending instead of
  // waiting.
  signalFd_.Reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signalFd_) throw rtl::Exception(std::string("signalfd: ") + std::strerror(errno));
  notifier_ = std::make_unique<QSocketNotifier>(signalFd_.Get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &OnTerminationSignals::ReadSignal);
}

// The notifier goes before the descriptor it watches (members go in reverse order).
OnTerminationSignals::~OnTerminationSignals() = default;

void OnTerminationSignals::ReadSignal() {
  signalfd_siginfo info;
  // Every whole signal record read so far is handed to onSignal_ in order; a standard signal that
  // arrives twice before being read is delivered once.
  while (::read(signalFd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    onSignal_(int(info.ssi_signo));
}

}  // namespace ops
