#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "host/ServerApplication.h"
#include "rtl/UniqueFd.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A photograph as a ward's camera sends it, about 5 MB of request once in Base64.
const std::string& LargeUploadBody() {
  static const std::string body = [] {
    const std::string picture = testing_support::EncodeBase64(testing_support::MakePhotoJpeg(4000, 3000));
    return R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2026/12/15 10:15:00","BYOUTOU_NAME":"東",)"
           R"("DECUBITUS_BUNRUI":"初回","DECUBITUS_KUBUN":"仙骨部","FILE_NAME":"slow.jpg",)"
           R"("DECUBITUS_PICTURE":")" +
           picture + "\"}}";
  }();
  return body;
}

// A client on a slow ward network: sends the upload in pieces with pauses between them, then reads the
// answer. `sent` counts the bytes sent so far.
testing_support::HttpAnswer SendSlowly(std::uint16_t port, const std::string& body,
                                       std::atomic<std::size_t>& sent) {
  testing_support::HttpConnection connection(port);
  const std::string head =
      "POST /PictureTransfer HTTP/1.1\r\nHost: ward\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  if (!connection.Send(head)) return {};
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    if (!connection.Send(std::string_view(body).substr(at, kPiece))) return {};
    sent += std::min(kPiece, body.size() - at);
    std::this_thread::sleep_for(20ms);
  }
  return connection.ReadAnswer();
}

enum class StopBy { ButtonStop, ClosingTheWindow };

// The operator stops the service (停止, or closing the window) while a 5 MB photograph is still arriving: the
// port refuses new clients at once, the window keeps answering and shows the request it waits for, and the
// upload is read to its end, filed and answered "OK" before the service is stopped.
class WindowStopTest : public testing::TestWithParam<StopBy> {};

TEST_P(WindowStopTest, AnUploadStillArrivingIsFiledAndAnswered) {
  testing_support::CreateClinicalDatabases("wound_window_stop", "patient_window_stop");
  const testing_support::ScratchFolder scratch("WindowStop");
  const fs::path pictures = scratch / "pictures";
  fs::create_directory(pictures);
  const std::string iniPath = (scratch / "Jokusou.ini").string();
  std::ofstream(iniPath) << host_testing::ClusterIni("wound_window_stop", "patient_window_stop",
                                                     pictures.string());
  int journalFds[2];
  ASSERT_EQ(::pipe2(journalFds, O_NONBLOCK), 0);
  const rtl::UniqueFd journalRead(journalFds[0]), journalWrite(journalFds[1]);
  const std::string& body = LargeUploadBody();
  ASSERT_GE(body.size(), 5'000'000u);

  host::ServerApplication objects(web::NewWebModule1, iniPath, host::Screen::Window, journalWrite.Get());
  ui::T_BedsoreMainForm& form = objects.MainForm();
  const std::uint16_t port = testing_support::FreePort();
  form.Controls().EditPort->setText(QString::number(port));
  form.show();
  ASSERT_TRUE(form.Server().Active());

  std::atomic<std::size_t> sent = 0;
  auto upload = std::async(std::launch::async, [&] { return SendSlowly(port, body, sent); });
  ASSERT_TRUE(host_testing::RunUntil([&] { return sent > body.size() / 4; }));
  const std::size_t sentAtStop = sent;
  if (GetParam() == StopBy::ButtonStop)
    form.Controls().ButtonStop->click();
  else
    form.close();
  EXPECT_TRUE(host_testing::Refuses(port));

  // The window's event loop runs meanwhile (RunUntil is that loop) and the label counts the request left.
  const QString doing =
      GetParam() == StopBy::ButtonStop ? QStringLiteral("停止中") : QStringLiteral("終了中");
  EXPECT_TRUE(host_testing::RunUntil([&] {
    return form.Controls().lServiceState->text().startsWith(doing +
                                                            QStringLiteral(": 処理中の要求 1 件の終了待ち"));
  })) << form.Controls().lServiceState->text().toStdString();
  EXPECT_LT(sentAtStop, body.size()) << "the upload was whole before the stop; nothing was tested";
  if (GetParam() == StopBy::ButtonStop) {
    host_testing::RunToNextIdle();
    EXPECT_TRUE(form.grab().toImage().save(
        QDir(QCoreApplication::applicationDirPath()).filePath("window-stopping.png")));
  }

  ASSERT_TRUE(
      host_testing::RunUntil([&] { return upload.wait_for(0ms) == std::future_status::ready; }, 60000));
  const testing_support::HttpAnswer answer = upload.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  EXPECT_TRUE(fs::exists(pictures / "ID00001234" / "RS202612" / "15" / "slow.jpg"));
  EXPECT_TRUE(host_testing::RunUntil([&] {
    return form.State() == ui::T_BedsoreMainForm::ServiceState::Stopped &&
           (GetParam() == StopBy::ButtonStop || !form.isVisible());
  }));
  if (GetParam() == StopBy::ButtonStop) {
    EXPECT_EQ(form.Controls().lServiceState->text(), QStringLiteral("停止しています"));
  }

  char buffer[65536];
  const ssize_t n = ::read(journalRead.Get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string journal(buffer, std::size_t(n));
  EXPECT_NE(journal.find("<6>写真の受信 client=127.0.0.1 patient=001234 file=\"slow.jpg\" "),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find(" result=OK "), std::string::npos) << journal;
  EXPECT_NE(journal.find("<6>サービスを停止しました: ポート " + std::to_string(port)), std::string::npos)
      << journal;
}

INSTANTIATE_TEST_SUITE_P(, WindowStopTest, testing::Values(StopBy::ButtonStop, StopBy::ClosingTheWindow),
                         [](const testing::TestParamInfo<StopBy>& stopBy) {
                           return stopBy.param == StopBy::ButtonStop ? "ButtonStop" : "ClosingTheWindow";
                         });

}  // namespace
