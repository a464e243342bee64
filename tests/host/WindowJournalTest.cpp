#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/ServerApplication.h"
#include "rtl/UniqueFd.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

// With a window, each message box the operator sees is written to the journal as well, as one error line.
TEST(WindowJournal, StartupBoxesAreAlsoJournalLines) {
  int journalFds[2];
  ASSERT_EQ(::pipe2(journalFds, O_NONBLOCK), 0);
  const rtl::UniqueFd journalRead(journalFds[0]), journalWrite(journalFds[1]);
  // An empty INI, and the client library's defaults lead to a closed port: the connection step fails.
  const std::string savedPort = std::getenv("PGPORT") ? std::getenv("PGPORT") : "";
  ::setenv("PGHOST", "127.0.0.1", 1);
  ::setenv("PGPORT", std::to_string(testing_support::FreePort()).c_str(), 1);
  const std::string iniPath =
      (std::filesystem::temp_directory_path() / ("WindowJournal-" + std::to_string(::getpid()) + ".ini"))
          .string();
  std::ofstream{iniPath}.close();
  const std::uint16_t port = testing_support::FreePort();
  const host_testing::PortTaker taken(port);
  {
    host::ServerApplication objects(web::NewWebModule1, iniPath, host::Screen::Window, journalWrite.Get());
    objects.MainForm().Controls().EditPort->setText(QString::number(port));
    objects.MainForm().show();
    // The port's box at once, the connection's once the connection step has failed beside the window.
    const auto boxes = host_testing::BoxesOnceShown(objects.MainForm(), 2);
    ASSERT_EQ(boxes.size(), 2u);
    ASSERT_EQ(boxes[1]->windowTitle(), QStringLiteral("アプリケーションエラー"));

    char buffer[8192];
    const ssize_t n = ::read(journalRead.Get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    const std::string lines(buffer, std::size_t(n));
    const auto firstEnd = lines.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    // The boxes' own messages on one line each, in the order they were raised.
    auto line = [](const QString& text) {
      return ops::OneLine(text.toStdString(), ops::Journal::kMaxLineBytes);
    };
    EXPECT_EQ(lines.substr(0, firstEnd), "<3>" + line(boxes[0]->Message()));
    EXPECT_EQ(lines.substr(firstEnd + 1), "<3>アプリケーションエラー: " + line(boxes[1]->Message()) + "\n");
    host_testing::CloseBoxes(objects.MainForm());
  }
  std::filesystem::remove(iniPath);
  ::unsetenv("PGHOST");
  if (savedPort.empty())
    ::unsetenv("PGPORT");
  else
    ::setenv("PGPORT", savedPort.c_str(), 1);
}

}  // namespace
