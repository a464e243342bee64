/*
 * Checks how the window's message list and message boxes collapse repeated messages. The
 * MessageList tests add timestamped messages and read Rows and RowText. An error that differs only
 * in its incident number joins its existing row, which moves to the top with a count and the
 * newest number, and only the newest kRows rows are kept. The form tests show one message three
 * times and expect one box that counts. They also drive a ServerApplication with a window, a
 * database port where nothing listens and a journal pipe through 200 failing requests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/ServerApplication.h"
#include "rtl/UniqueFd.h"
#include "tests/support/IniText.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/MessageList.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

// This is a fixed start time. Each Add offsets it by whole seconds, so RowText shows predictable
// times.
const QDateTime kMorning(QDate(2026, 12, 15), QTime(10, 15, 3));

TEST(MessageList, TheSameErrorWithAnotherIncidentNumberIsCountedInItsRowAtTheTop) {
  ui::MessageList list;
  list.Add(QStringLiteral("障害番号 5F3A9C21: EDatabaseError: connection refused"), kMorning);
  list.Add(QStringLiteral("JPEG エラー #53"), kMorning.addSecs(1));
  // This differs from the first message only in its incident number, so it joins that row. The row
  // gets count 2, the time 10:15:05 and the number 0A1B2C3D, and moves above the JPEG row.
  list.Add(QStringLiteral("障害番号 0A1B2C3D: EDatabaseError: connection refused"), kMorning.addSecs(2));
  ASSERT_EQ(list.Rows().size(), 2u);
  EXPECT_EQ(list.Rows()[0].count, 2);
  EXPECT_EQ(ui::MessageList::RowText(list.Rows()[0]),
            QStringLiteral("10:15:05 同じエラー ×2 EDatabaseError: connection refused [障害番号 0A1B2C3D]"));
  EXPECT_EQ(ui::MessageList::RowText(list.Rows()[1]), QStringLiteral("10:15:04 JPEG エラー #53"));
  // Another database error is another row, as is a message that only looks like an incident number.
  list.Add(QStringLiteral("障害番号 0A1B2C3D: EDatabaseError: timeout"), kMorning.addSecs(3));
  // "12" is not eight hex digits, so it is not taken as an incident number and the message stays a
  // row of its own.
  list.Add(QStringLiteral("障害番号 12: EDatabaseError: timeout"), kMorning.addSecs(4));
  EXPECT_EQ(list.Rows().size(), 4u);
}

TEST(MessageList, KeepsTheNewestRowsOnly) {
  ui::MessageList list;
  for (int i = 0; i < 8; ++i)
    list.Add(QStringLiteral("ファイルを作成できません %1").arg(i), kMorning.addSecs(i));
  ASSERT_EQ(list.Rows().size(), ui::MessageList::kRows);
  // Rows run newest first. Message 7 at the front and message 3 at the back mean the five newest
  // of the eight are kept.
  EXPECT_EQ(list.Rows().front().message, QStringLiteral("ファイルを作成できません 7"));
  EXPECT_EQ(list.Rows().back().message, QStringLiteral("ファイルを作成できません 3"));
}

// The same message for the operator while its box is still open: one box, which counts.
TEST(MessageList, ABoxThatWouldRepeatIsOneBoxWithACount) {
  // This uses the form alone, without a ServerApplication. The free port keeps it from clashing
  // with anything listening.
  ui::T_BedsoreMainForm form(web::NewWebModule1);
  form.Controls().EditPort->setText(QString::number(testing_support::FreePort()));
  form.show();
  for (int i = 0; i < 3; ++i) form.ShowMessage("[Picture] RequireMount=maybe は yes か no ではありません");
  form.ShowMessage("別のメッセージ");
  // Waits until the two boxes have been shown: one counting three, one for the other message.
  const auto boxes = host_testing::BoxesOnceShown(form, 2);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]->Count(), 3);
  EXPECT_TRUE(boxes[0]->text().contains(QStringLiteral("同じメッセージ ×3")))
      << boxes[0]->text().toStdString();
  EXPECT_EQ(boxes[1]->Count(), 1);
  // Once the operator has closed it, the message opens a box again.
  boxes[0]->close();
  // With the first box closed, the same text must open a new box next to the one still showing the
  // other message.
  form.ShowMessage("[Picture] RequireMount=maybe は yes か no ではありません");
  EXPECT_TRUE(host_testing::RunUntil([&] { return host_testing::VisibleBoxes(form).size() == 2; }));
  host_testing::CloseBoxes(form);
}

// The ward keeps asking while the databases are down: 200 failed requests (status 500), and the operator sees
// the one box about the start-up connection, not 200 more; the window's list shows the failure once with its
// count, and the journal has each.
TEST(MessageList, TwoHundredFailedRequestsAreOneRowAndNoBox) {
  // The pipe receives the journal. It is non-blocking so that the read loop below stops at an
  // empty pipe instead of waiting.
  int journalFds[2];
  ASSERT_EQ(::pipe2(journalFds, O_NONBLOCK), 0);
  const rtl::UniqueFd journalRead(journalFds[0]), journalWrite(journalFds[1]);
  // PGPORT is saved and restored at the end, so later tests in the process see the original value.
  const std::string savedPort = std::getenv("PGPORT") ? std::getenv("PGPORT") : "";
  ::setenv("PGPORT", std::to_string(testing_support::FreePort()).c_str(), 1);
  const testing_support::ScratchFolder scratch("MessageList");
  const std::string iniPath = (scratch / "Jokusou.ini").string();
  testing_support::MadeUpDatabaseIni().WriteTo(iniPath);
  {
    host::ServerApplication objects(web::NewWebModule1, iniPath, host::Screen::Window, journalWrite.Get());
    ui::T_BedsoreMainForm& form = objects.MainForm();
    const std::uint16_t port = testing_support::FreePort();
    form.Controls().EditPort->setText(QString::number(port));
    form.show();
    // The one box is the start-up connection failure, since nothing listens on the PGPORT set
    // above.
    ASSERT_EQ(host_testing::BoxesOnceShown(form, 1).size(), 1u);

    int failed = 0;
    for (int i = 0; i < 200; ++i)
      if (testing_support::Get(port, "/WardKubunList").status == 500) ++failed;
    EXPECT_EQ(failed, 200);
    // RunUntil processes events until the top row's count reaches 200, because the requests are
    // answered apart from the window's updates.
    ASSERT_TRUE(host_testing::RunUntil([&] {
      return !form.Messages().Rows().empty() && form.Messages().Rows().front().count >= 200;
    })) << (form.Messages().Rows().empty() ? 0 : form.Messages().Rows().front().count);
    // Remaining events are processed before checking that no further box opened.
    host_testing::RunToNextIdle();
    EXPECT_EQ(host_testing::VisibleBoxes(form).size(), 1u);
    ASSERT_EQ(form.Messages().Rows().size(), 1u);
    ASSERT_EQ(form.Controls().ListMessages->count(), 1);
    const QString row = form.Controls().ListMessages->item(0)->text();
    EXPECT_TRUE(row.contains(QStringLiteral(" 同じエラー ×200 EDatabaseError: "))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral(" [障害番号 "))) << row.toStdString();

    std::string journal;
    char buffer[65536];
    // Reads until read returns 0 or fails, which in non-blocking mode includes an empty pipe.
    for (ssize_t n; (n = ::read(journalRead.Get(), buffer, sizeof buffer)) > 0;)
      journal.append(buffer, std::size_t(n));
    std::size_t failureLines = 0;
    // Counts every incident line in the journal; each failed request must have written one.
    for (std::size_t at = 0; (at = journal.find("<3>障害番号 ", at)) != std::string::npos; ++at)
      ++failureLines;
    EXPECT_EQ(failureLines, 200u);

    host_testing::CloseBoxes(form);
    host_testing::RunToNextIdle();
    // The screenshot is saved next to the test binary so the window with its message list can be
    // looked at.
    const QImage shot = form.grab().toImage();
    EXPECT_TRUE(shot.save(QDir(QCoreApplication::applicationDirPath()).filePath("window-messages.png")));
  }
  // Puts PGPORT back as it was before the test, unsetting it if it was not set.
  if (savedPort.empty())
    ::unsetenv("PGPORT");
  else
    ::setenv("PGPORT", savedPort.c_str(), 1);
}

}  // namespace
