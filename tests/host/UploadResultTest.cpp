#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "host/ServerApplication.h"
#include "rtl/UniqueFd.h"
#include "tests/support/HttpClient.h"
#include "tests/support/IniText.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

namespace fs = std::filesystem;

std::string UploadBody(int patient, const std::string& fileName, const std::string& picture) {
  return R"({"Request":{"PATIENT_ID":")" + std::to_string(patient) +
         R"(","STUDY_DATE":"2026/12/15 10:15:00","DECUBITUS_BUNRUI":"初回","DECUBITUS_KUBUN":"仙骨部",)"
         R"("FILE_NAME":")" +
         fileName + R"(","DECUBITUS_PICTURE":")" + picture + R"("}})";
}

// The journal's lines as the service writes them to its standard error, read from a pipe as they come.
class JournalPipe {
 public:
  JournalPipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) == 0) {
      read_ = rtl::UniqueFd(fds[0]);
      write_ = rtl::UniqueFd(fds[1]);
    }
  }
  int WriteEnd() const { return write_.Get(); }
  // The audit line of the upload of `fileName`, once it is there.
  std::string AuditLineOf(const std::string& fileName) {
    std::string line;
    host_testing::RunUntil([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_.Get(), buffer, sizeof buffer)) > 0;)
        text_.append(buffer, std::size_t(n));
      const std::size_t file = text_.find(" file=\"" + fileName + "\" ");
      if (file == std::string::npos) return false;
      const std::size_t begin = text_.rfind('\n', file) + 1;  // npos + 1 is the start
      line = text_.substr(begin, text_.find('\n', file) - begin);
      return true;
    });
    return line;
  }

 private:
  rtl::UniqueFd read_, write_;
  std::string text_;
};

// A ward uploads one photograph after another in front of the window: after each, the window marks the
// upload filed or says in words why not, with the code in brackets, and a photograph that was not filed
// leaves no thumbnail (not even one shown while it was being filed); the journal's audit line carries the
// reason of every "NG" and the incident number of a failure.
TEST(UploadResult, TheWindowSaysWhyAnUploadWasNotFiledAndTheJournalLineToo) {
  JournalPipe journal;
  const std::string savedPort = std::getenv("PGPORT") ? std::getenv("PGPORT") : "";
  ::setenv("PGPORT", std::to_string(testing_support::FreePort()).c_str(), 1);  // the databases are not needed
  const testing_support::ScratchFolder scratch("UploadResult");
  const fs::path pictures = scratch / "写真";
  fs::create_directory(pictures);
  const std::string iniPath = (scratch / "Jokusou.ini").string();
  testing_support::MadeUpDatabaseIni().Set("Picture", "OutputPath", pictures.string()).WriteTo(iniPath);
  const std::string jpeg = testing_support::EncodeBase64(testing_support::MakeJpeg(64, 48));
  const auto& damaged = testing_support::DamagedPhotos().front();
  {
    host::ServerApplication objects(web::NewWebModule1, iniPath, host::Screen::Window, journal.WriteEnd());
    ui::T_BedsoreMainForm& form = objects.MainForm();
    const std::uint16_t port = testing_support::FreePort();
    form.Controls().EditPort->setText(QString::number(port));
    form.show();
    host_testing::BoxesOnceShown(form, 1);  // the databases' start-up connection
    host_testing::CloseBoxes(form);
    QLabel* result = form.Controls().lUploadResult;
    QLabel* thumbnail = form.Controls().Image1;
    // The window's mark of the last upload is told once its answer has gone: the test waits for it.
    const auto upload = [&](int patient, const std::string& fileName, const std::string& picture) {
      result->clear();
      const auto answer =
          testing_support::Send(port, "POST", "/PictureTransfer", UploadBody(patient, fileName, picture));
      EXPECT_TRUE(host_testing::RunUntil([&] { return !result->text().isEmpty(); })) << fileName;
      // All of it in sight: the label ends at the message list.
      EXPECT_LE(QFontMetrics(result->font()).horizontalAdvance(result->text()), result->width())
          << result->text().toStdString();
      return answer;
    };

    struct Case {
      const char* what;
      int patient;
      std::string fileName;
      std::string picture;
      std::function<void()> prepare;
      std::string window;  // the window's text; for a failure, before the incident number
      std::string reason;  // the audit line's reason
    };
    const Case cases[] = {
        {"a name with a colon", 1234, "a:b.jpg", jpeg, [] {}, "NG このファイル名では保存できません",
         "ファイル名に使えない名前です"},
        {"no name", 1234, "", jpeg, [] {}, "NG 写真のファイル名がありません", "ファイル名がありません"},
        {"a damaged photograph", 1234, "b.jpg", testing_support::EncodeBase64(damaged.bytes), [] {},
         "NG 写真が壊れているか JPEG ではありません [JPEG エラー #" + std::to_string(damaged.code) + "]",
         "JPEG エラー #" + std::to_string(damaged.code)},
        // Decoded and shown, then the copies' folder cannot be made: a file has its name.
        {"a file where the copies' folder goes", 5678, "c.jpg", jpeg,
         [&] {
           fs::create_directories(pictures / "ID00005678/RS202612/15");
           std::ofstream(pictures / "ID00005678/RS202612/15/SamNail") << "not a folder";
         },
         "NG 保存先に書き込めません。管理者に連絡してください [", "ファイルを作成できません。"},
    };
    int filed = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // One that is filed first, so that there is a thumbnail to clear.
      const std::string good = "ok" + std::to_string(++filed) + ".jpg";
      EXPECT_EQ(upload(1234, good, jpeg).body, "OK");
      EXPECT_EQ(result->text(), QStringLiteral("OK 保存しました"));
      EXPECT_FALSE(thumbnail->pixmap().isNull());
      EXPECT_TRUE(journal.AuditLineOf(good).starts_with("<6>")) << journal.AuditLineOf(good);

      c.prepare();
      EXPECT_EQ(upload(c.patient, c.fileName, c.picture).body, "NG");
      EXPECT_TRUE(result->text().startsWith(QString::fromStdString(c.window)))
          << result->text().toStdString();
      EXPECT_NE(result->palette().color(QPalette::WindowText), QColor(0, 128, 0));
      EXPECT_TRUE(thumbnail->pixmap().isNull());
      const std::string line = journal.AuditLineOf(c.fileName);
      EXPECT_NE(line.find(" result=NG "), std::string::npos) << line;
      EXPECT_NE(line.find(" reason=\"" + c.reason), std::string::npos) << line;
      if (c.fileName == "b.jpg") {
        const QImage shot = form.grab().toImage();
        EXPECT_TRUE(shot.save(QDir(QCoreApplication::applicationDirPath()).filePath("window-upload-ng.png")));
      }
    }
    EXPECT_FALSE(fs::exists(pictures / "ID00005678/RS202612/15/c.jpg"));

    // The picture root is gone: the upload fails (status 500) under an incident number, which the window
    // and the audit line both name.
    EXPECT_EQ(upload(1234, "ok.jpg", jpeg).body, "OK");
    fs::remove_all(pictures);
    const auto failed = upload(1234, "d.jpg", jpeg);
    EXPECT_EQ(failed.status, 500);
    std::smatch incident;
    ASSERT_TRUE(std::regex_search(failed.body, incident, std::regex("障害番号 ([0-9A-F]{8})")))
        << failed.body;
    EXPECT_EQ(result->text(),
              QString::fromStdString("失敗 サーバーの障害です。管理者に連絡してください [障害番号 " +
                                     incident[1].str() + "]"));
    EXPECT_TRUE(thumbnail->pixmap().isNull());
    const std::string line = journal.AuditLineOf("d.jpg");
    EXPECT_NE(line.find(" result=failed "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" incident=" + incident[1].str())) << line;

    // A body that is no JSON fails too, but it is no fault of the server's: the page says what was wrong.
    result->clear();
    EXPECT_EQ(testing_support::Send(port, "POST", "/PictureTransfer", "{not json").status, 500);
    ASSERT_TRUE(host_testing::RunUntil([&] { return !result->text().isEmpty(); }));
    EXPECT_EQ(result->text(), QStringLiteral("失敗 保存できませんでした"));
  }
  if (savedPort.empty())
    ::unsetenv("PGPORT");
  else
    ::setenv("PGPORT", savedPort.c_str(), 1);
}

}  // namespace
