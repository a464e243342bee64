#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "host/CheckStoreCommand.h"
#include "host/CommandLine.h"
#include "host/ConfigurationCheck.h"
#include "host/ServerApplication.h"
#include "host/Version.h"
#include "ops/TerminationSignals.h"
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

void WriteLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A fatal message of the toolkit ends the program; it is told, and the end is a failure status rather than an
// abort (which systemd and a shell report as a crash, with a core dump).
[[noreturn]] void EndOnFatalMessage(const QString& message) {
  WriteLine("<3>" + QString(message).replace(QLatin1Char('\n'), QLatin1Char(' ')).toStdString());
  std::_Exit(1);
}

// While the application object is being made, the platform's messages say why no window system could be
// reached ("could not connect to display :99"): they are let through, and a fatal one ends the program with a
// line that names the display.
void PlatformStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool platform = context.category && QByteArrayView(context.category).startsWith("qt.qpa");
  if (type == QtFatalMsg) {
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    std::string reached = "DISPLAY=" + display.toStdString();
    if (!wayland.isEmpty()) reached += ", WAYLAND_DISPLAY=" + wayland.toStdString();
    WriteLine("<3>画面に接続できません (" + reached +
              ")。画面なしで動かすには DISPLAY を外して起動してください: env -u DISPLAY -u WAYLAND_DISPLAY "
              "bedsore-server");
    EndOnFatalMessage(message);
  }
  if (platform && type != QtDebugMsg && type != QtInfoMsg)
    WriteLine("<4>" + std::string(context.category) + ": " + message.toStdString());
}

// Once the program runs, the operator's messages go to the window and the journal; the toolkit's own
// diagnostics (a missing runtime folder, hints the offscreen platform cannot pass on) are for neither. Only a
// fatal one is told, as the program ends.
void ToolkitMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) EndOnFatalMessage(message);
}

// A SIGHUP comes from the terminal the program was started in when that goes away (an ssh session that
// drops): nobody is left to see the program, which ends as at SIGTERM. A program without a terminal (the
// systemd unit, a desktop start) gets one only from someone who expects the settings to be read again
// (kill -HUP), which they are not: ending there would leave a unit stopped for good, since systemd counts
// that end as clean and Restart=on-failure does not start it again.
bool StartedInTerminal() {
  const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return false;
  ::close(terminal);
  return true;
}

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

  // The command line is read before anything of the window system, so that --help, --version and
  // --check-config work without a display.
  const std::string defaultConfig = rtl::ExecutableFolder() + "Jokusou.ini";
  host::CommandLine commandLine;
  try {
    commandLine = host::ParseCommandLine(std::span<const char* const>(argv + 1, std::size_t(argc - 1)));
  } catch (const host::EUsage& wrong) {
    std::cerr << "bedsore-server: " << wrong.what() << "\n"
              << host::UsageSynopsis() << "Try 'bedsore-server --help' for more information.\n";
    return 2;
  }
  const std::string iniPath =
      commandLine.configPath ? std::filesystem::absolute(*commandLine.configPath).string() : defaultConfig;
  switch (commandLine.action) {
    case host::CommandLine::Action::Help:
      std::cout << host::UsageText(defaultConfig);
      return 0;
    case host::CommandLine::Action::Version:
      std::cout << "bedsore-server " << host::BuildVersion().Text() << "\n";
      return 0;
    case host::CommandLine::Action::CheckConfig:
      return host::CheckConfiguration(iniPath, std::cout);
    case host::CommandLine::Action::CheckStore:
      return host::RunCheckStoreCommand(iniPath, commandLine.repair);
    case host::CommandLine::Action::Serve:
      break;
  }

  // Before any thread exists, so that every thread leaves these signals to the window's descriptor.
  ops::BlockTerminationSignals();
  const bool inTerminal = StartedInTerminal();

  // 1. The request handler's module class.
  const http::WebModuleClass moduleClass = web::NewWebModule1;

  // 2. The application object. It is given no argument of ours: the command line is read above, and the
  // toolkit's own options are not the program's.
  SelectPlatformWithoutDisplay();
  qInstallMessageHandler(PlatformStartMessages);
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, argv);
  qInstallMessageHandler(ToolkitMessages);
  const host::Screen screen = ScreenInUse();

  // 3. The window, with its create handler; 4. the data module, with its create handler.
  host::ServerApplication objects(moduleClass, iniPath, screen, STDERR_FILENO, commandLine.port);

  // 5. Showing the window starts the service on the port of the port field. Without a screen the window is
  // not shown, and a service that cannot listen ends with a failure status, so that systemd shows the failure
  // and may try again.
  if (screen == host::Screen::None) {
    if (!objects.StartWithoutScreen()) return 1;
  } else {
    objects.MainForm().show();
  }
  // A service stop: the requests being served are answered first, then the program ends in its usual order.
  ops::OnTerminationSignals onSignal([&](int signal) {
    if (signal == SIGHUP && !inTerminal) {
      objects.OperatorJournal().Write(
          ops::JournalLevel::Warning,
          "SIGHUP "
          "を受け取りました。設定は起動時にだけ読むため、このまま動き続けます。設定の変更を反映するには"
          "再起動してください (systemctl restart bedsore-server)");
      return;
    }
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
