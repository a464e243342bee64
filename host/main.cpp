#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <algorithm>

#include "host/ServerApplication.h"
#include "host/TerminationSignals.h"
#include "rtl/IniFile.h"
#include "web/WebModule1.h"

namespace {

// Without a display the same program runs as a service on Qt's offscreen platform.
void SelectPlatformWithoutDisplay() {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

// On a platform that draws nowhere, nobody sees the window.
host::Screen ScreenInUse() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")
             ? host::Screen::None
             : host::Screen::Window;
}

// The operator's messages go to the window and the journal; the toolkit's own diagnostics (a missing runtime
// folder, hints the offscreen platform cannot pass on) are for neither.
void DiscardToolkitMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

int main(int argc, char* argv[]) {
  // Blocks of a megabyte and more (a decoder's arrays, an encoded copy) are mapped for their request and
  // unmapped when it ends. Left to itself, the allocator would raise that threshold after the first large
  // block and keep such blocks in its per-thread heaps, so that memory an upload took stayed with the
  // process.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // One heap per core rather than eight: each heap keeps the small blocks freed into it, so many connection
  // threads with heaps of their own would hold megabytes once the uploads are over.
  mallopt(M_ARENA_MAX, int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));

  // Before any thread exists, so that every thread leaves these signals to the window's descriptor.
  host::BlockTerminationSignals();

  // 1. The request handler's module class.
  const http::WebModuleClass moduleClass = web::NewWebModule1;

  // 2. The application object.
  SelectPlatformWithoutDisplay();
  qInstallMessageHandler(DiscardToolkitMessages);
  QApplication application(argc, argv);
  const host::Screen screen = ScreenInUse();

  // 3. The window, with its create handler; 4. the data module, with its create handler.
  host::ServerApplication objects(moduleClass, rtl::ExecutableFolder() + "Jokusou.ini", screen);

  // 5. Showing the window starts the service on the port of the port field. Without a screen the window is
  // not shown, and a service that cannot listen ends with a failure status, so that systemd shows the failure
  // and may try again.
  if (screen == host::Screen::None) {
    if (!objects.StartWithoutScreen()) return 1;
  } else {
    objects.MainForm().show();
  }
  // A service stop: the requests being served are answered first, then the program ends in its usual order.
  host::OnTerminationSignals onSignal([&] {
    objects.StopAfterServing();
    if (screen == host::Screen::None)
      QApplication::quit();
    else
      objects.MainForm().close();
  });
  const int exitCode = application.exec();

  // 6. Leaving scope stops the service before the data module and the window are released.
  return exitCode;
}
