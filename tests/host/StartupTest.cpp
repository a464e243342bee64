#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "host/ServerApplication.h"
#include "tests/support/IniText.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

using host_testing::Answers;
using host_testing::VisibleBoxes;

// Database servers that refuse at once: the client library's defaults point at a closed loopback port, and
// so does every address an INI names.
// An environment variable set for the time of one test, then put back as it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StartupTest : public testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(iniPath); }
  void WriteIni(const std::string& content) { testing_support::IniText().Append(content).WriteTo(iniPath); }
  void Show(host::ServerApplication& objects) {
    objects.MainForm().Controls().EditPort->setText(QString::number(port));
    objects.MainForm().show();
  }

  std::string iniPath = (std::filesystem::temp_directory_path() /
                         ("StartupTest-" + std::to_string(::getpid()) + "-Jokusou.ini"))
                            .string();
  std::uint16_t port = testing_support::FreePort();
  // Database servers that refuse at once: the client library's defaults point at a closed loopback port, and
  // so does every address an INI names.
  ScopedVariable pgHost{"PGHOST", "127.0.0.1"};
  ScopedVariable pgPort{"PGPORT", std::to_string(testing_support::FreePort())};
};

std::vector<QString> ConfigurationLabels(ui::T_BedsoreMainForm& form) {
  auto& c = form.Controls();
  return {c.lServerPath1->text(), c.lDatabaseName1->text(), c.lServerPath2->text(), c.lDatabaseName2->text(),
          c.lSavePath->text()};
}

// Without a settings file nothing is guessed: the box names the file, nothing is connected, and the service
// does not start until the program is started again with settings.
TEST_F(StartupTest, WithoutIniNamesTheFileAndDoesNotStartTheService) {
  host::ServerApplication objects(web::NewWebModule1, iniPath);
  EXPECT_EQ(objects.MainForm().Controls().EditPort->text(), "8080");
  Show(objects);

  const auto boxes = host_testing::BoxesOnceShown(objects.MainForm(), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->Message().toStdString(),
            "設定ファイル \"" + iniPath +
                "\" がありません (設定を直して起動し直すまで、サービスを開始し"
                "ません)");
  EXPECT_TRUE(host_testing::Refuses(port));
  EXPECT_EQ(objects.MainForm().State(), ui::T_BedsoreMainForm::ServiceState::Stopped);
  // 起動 says the same again.
  host_testing::CloseBoxes(objects.MainForm());
  objects.MainForm().Controls().ButtonStart->click();
  EXPECT_EQ(host_testing::BoxesOnceShown(objects.MainForm(), 1).size(), 1u);
  EXPECT_TRUE(host_testing::Refuses(port));
  host_testing::RunToNextIdle();
  EXPECT_EQ(ConfigurationLabels(objects.MainForm()), std::vector<QString>(5));
}

// The port field starts from [Service] Port, and the command line's port wins over it.
TEST_F(StartupTest, PortFieldStartsFromTheSettingsOrTheCommandLine) {
  WriteIni("[Service]\nPort=9090\n");
  EXPECT_EQ(host::ServerApplication(web::NewWebModule1, iniPath).MainForm().Controls().EditPort->text(),
            "9090");
  EXPECT_EQ(host::ServerApplication(web::NewWebModule1, iniPath, host::Screen::Window, STDERR_FILENO, 9191)
                .MainForm()
                .Controls()
                .EditPort->text(),
            "9191");
}

TEST_F(StartupTest, WithAnEmptyIniReportsTheConnectionAndListensWithEmptyLabels) {
  WriteIni("");
  host::ServerApplication objects(web::NewWebModule1, iniPath);
  EXPECT_EQ(data::DataModule_PG, &objects.DataModule());
  EXPECT_EQ(ui::BedsoreMainForm, &objects.MainForm());
  EXPECT_EQ(objects.MainForm().Controls().EditPort->text(), "8080");
  Show(objects);

  const auto boxes = host_testing::BoxesOnceShown(objects.MainForm(), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->windowTitle(), QStringLiteral("アプリケーションエラー"));
  EXPECT_TRUE(boxes[0]->Message().startsWith("EDatabaseError: ")) << boxes[0]->Message().toStdString();
  EXPECT_EQ(boxes[0]->windowModality(), Qt::NonModal);

  EXPECT_TRUE(Answers(port));
  host_testing::RunToNextIdle();
  EXPECT_EQ(ConfigurationLabels(objects.MainForm()), std::vector<QString>(5));
  EXPECT_EQ(objects.DataModule().OutputPath(), "");
}

// The labels show what the INI file says even when no connection could be made with it, so that the operator
// sees which servers and databases were tried.
TEST_F(StartupTest, FailedConnectionKeepsTheSettingsAndShowsThemInTheLabels) {
  WriteIni(testing_support::MadeUpDatabaseIni()
               .Set("Database", "PatientDBServer", "127.0.0.2")
               .Set("Picture", "OutputPath", "/srv/写真")
               .Text());
  host::ServerApplication objects(web::NewWebModule1, iniPath);
  Show(objects);
  EXPECT_EQ(host_testing::BoxesOnceShown(objects.MainForm(), 1).size(), 1u);
  EXPECT_EQ(objects.DataModule().OutputPath(), "/srv/写真");
  EXPECT_TRUE(Answers(port));
  host_testing::RunToNextIdle();
  EXPECT_EQ(
      ConfigurationLabels(objects.MainForm()),
      (std::vector<QString>{"127.0.0.1", "wounds", "127.0.0.2", "patients", QStringLiteral("/srv/写真")}));
}

TEST_F(StartupTest, ClosingTheWindowStopsTheServiceAndEndsTheEventLoop) {
  WriteIni("");
  host::ServerApplication objects(web::NewWebModule1, iniPath);
  Show(objects);
  // The box left open by start-up does not keep the process alive.
  host_testing::BoxesOnceShown(objects.MainForm(), 1);
  QTimer::singleShot(0, &objects.MainForm(), [&] { objects.MainForm().close(); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(objects.MainForm().State(), ui::T_BedsoreMainForm::ServiceState::Stopped);
  EXPECT_TRUE(host_testing::Refuses(port));
  EXPECT_TRUE(VisibleBoxes(objects.MainForm()).empty());
}

// A module whose handler holds its request until told to go on, and notes what it sees then.
struct HeldRequest {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool goOn = false;
  bool sawDataModule = false;
  bool finished = false;
};
HeldRequest* held = nullptr;

class HoldingModule : public http::WebModule {
 public:
  void HandleRequest(const http::WebRequest&, http::WebResponse& response) override {
    std::unique_lock lock(held->mutex);
    held->entered = true;
    held->changed.notify_all();
    held->changed.wait(lock, [] { return held->goOn; });
    held->sawDataModule = data::DataModule_PG != nullptr;
    // A write to the window on its way out, while the window still exists.
    if (data::DataModule_PG) data::DataModule_PG->Events().Publish(events::UploadRead{1, "", "", "late.jpg"});
    response.ContentType = web::kJsonContentType;
    response.Content = "late";
    held->finished = true;
  }
};

std::unique_ptr<http::WebModule> NewHoldingModule() {
  return std::make_unique<HoldingModule>();
}

TEST_F(StartupTest, ClosingWhileARequestIsInsideItsHandlerEndsItBeforeTheDataModuleGoes) {
  HeldRequest state;
  held = &state;
  WriteIni("");
  auto objects = std::make_unique<host::ServerApplication>(NewHoldingModule, iniPath);
  Show(*objects);

  testing_support::HttpAnswer answer;
  std::thread client([&] { answer = testing_support::Get(port, "/PatientInfo?Request=1"); });
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.entered; });
  }
  // The handler goes on only once the service has begun to stop (it takes no new client, which the close
  // does first), so the ending has had to wait for it; the stop lets it finish and answer.
  std::thread releaser([&] {
    for (;;) {
      try {
        testing_support::HttpConnection probe(port);
      } catch (const std::exception&) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(state.mutex);
    state.goOn = true;
    state.changed.notify_all();
  });

  objects->MainForm().close();
  objects.reset();
  {
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.finished);
    EXPECT_TRUE(state.sawDataModule);
  }
  releaser.join();
  client.join();
  EXPECT_TRUE(answer.received);
  EXPECT_EQ(answer.body, "late");
  EXPECT_EQ(data::DataModule_PG, nullptr);
  EXPECT_EQ(ui::BedsoreMainForm, nullptr);
  held = nullptr;
}

}  // namespace

namespace {

// A request held in its handler (as by a database that does not answer) holds up the stop, never the window:
// listening ends at once, the window goes on handling events and shows that it is stopping, and the stop ends
// when the handler does.
TEST(WindowWhileServing, StopWaitsForTheRequestInItsHandlerWithoutHoldingUpTheWindow) {
  using State = ui::T_BedsoreMainForm::ServiceState;
  HeldRequest state;
  held = &state;
  ui::T_BedsoreMainForm form(NewHoldingModule);
  const std::uint16_t port = testing_support::FreePort();
  form.Controls().EditPort->setText(QString::number(port));
  form.show();

  testing_support::HttpAnswer answer;
  std::thread client([&] { answer = testing_support::Get(port, "/PatientInfo?Request=1"); });
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.entered; });
  }
  form.Controls().ButtonStop->click();
  EXPECT_TRUE(host_testing::Refuses(port));
  // The client is disconnected while its request is still in the handler; its answer is lost.
  client.join();
  EXPECT_FALSE(answer.received);

  // The window keeps handling events, with every control that would touch the service disabled.
  host_testing::RunToNextIdle();
  auto& c = form.Controls();
  EXPECT_EQ(form.State(), State::Stopping);
  EXPECT_FALSE(c.ButtonStart->isEnabled());
  EXPECT_FALSE(c.ButtonStop->isEnabled());
  EXPECT_FALSE(c.EditPort->isEnabled());
  EXPECT_TRUE(c.lServiceState->text().startsWith(QStringLiteral("停止中")))
      << c.lServiceState->text().toStdString();
  c.ButtonStart->click();
  EXPECT_EQ(form.State(), State::Stopping);
  {
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.finished);
    state.goOn = true;
    state.changed.notify_all();
  }

  ASSERT_TRUE(host_testing::RunUntil([&] { return form.State() == State::Stopped; }));
  {
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.finished);
  }
  EXPECT_FALSE(form.Server().Active());
  host_testing::RunToNextIdle();
  EXPECT_TRUE(c.ButtonStart->isEnabled());
  c.ButtonStart->click();
  EXPECT_TRUE(form.Server().Active());
  // The holding module lets the next request through at once.
  const auto next = testing_support::Get(port, "/");
  EXPECT_EQ(next.body, "late");
  held = nullptr;
}

}  // namespace
