#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "rtl/IniFile.h"
#include "tests/program/ChildProcess.h"
#include "tests/program/HangingDatabase.h"
#include "tests/program/XDesktop.h"
#include "tests/support/HttpClient.h"
#include "tests/support/IniText.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_testing::ChildProcess;
using program_testing::EnvironmentWith;
using program_testing::HangingDatabase;
using program_testing::XDesktop;

constexpr char kMainTitle[] = "_BedsoreMainForm";
constexpr int kCascadeStep = 28;

// Polls until `done` holds; the bounds are generous, for a loaded machine: they guard against hangs only.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Whether a request for a list, which needs the wound database, gets an answer at all.
bool ListAnswered(std::uint16_t port) {
  try {
    return testing_support::Get(port, "/WardKubunList").received;
  } catch (const std::exception&) {
    return false;
  }
}

// The real program on a desktop of its own with a real window manager, as an operator would start it, with
// settings that name the databases on 127.0.0.1 at `databasePort`.
class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.Ready()) << "Xvfb with Openbox did not start; see " << folder_.Path();
  }
  void TearDown() override {
    program_.reset();
    if (HasFailure()) folder_.Keep();
  }

  void StartProgram(std::uint16_t databasePort, const std::string& outputPath) {
    const fs::path program = fs::path(rtl::ExecutableFolder()) / "bedsore-server";
    fs::create_directories(folder_ / "bin");
    fs::copy_file(program, folder_ / "bin" / "bedsore-server", fs::copy_options::overwrite_existing);
    testing_support::MadeUpDatabaseIni()
        .Set("Picture", "OutputPath", outputPath)
        .WriteTo(folder_ / "bin" / "Jokusou.ini");
    program_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{(folder_ / "bin" / "bedsore-server").string()},
        EnvironmentWith({{"DISPLAY", desktop_.Display()},
                         {"QT_QPA_PLATFORM", ""},
                         {"WAYLAND_DISPLAY", ""},
                         {"PGPORT", std::to_string(databasePort)}}),
        (folder_ / "program.log").string());
  }

  xcb_window_t MainWindow() {
    for (xcb_window_t window : desktop_.WindowsOf(program_->Pid()))
      if (desktop_.Title(window) == kMainTitle) return window;
    return XCB_WINDOW_NONE;
  }
  // The program's message boxes from the bottom of the stack to its top.
  std::vector<xcb_window_t> Boxes() {
    std::vector<xcb_window_t> boxes;
    for (xcb_window_t window : desktop_.WindowsOf(program_->Pid()))
      if (desktop_.Title(window) != kMainTitle) boxes.push_back(window);
    return boxes;
  }
  std::vector<xcb_window_t> BoxesTitled(const std::string& title) {
    std::vector<xcb_window_t> boxes;
    for (xcb_window_t window : Boxes())
      if (desktop_.Title(window) == title) boxes.push_back(window);
    return boxes;
  }
  int StackIndex(xcb_window_t window) {
    const auto stacking = desktop_.Stacking();
    return int(std::find(stacking.begin(), stacking.end(), window) - stacking.begin());
  }

  void ExpectBoxesInFrontOfTheMainWindow() {
    const xcb_window_t main = MainWindow();
    for (xcb_window_t box : Boxes()) {
      EXPECT_GT(StackIndex(box), StackIndex(main)) << desktop_.Title(box);
      EXPECT_EQ(desktop_.TransientFor(box), main);
      EXPECT_TRUE(desktop_.HasIcon(box));
    }
  }

  void Xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/xdotool");
    ChildProcess tool(arguments, EnvironmentWith({{"DISPLAY", desktop_.Display()}}),
                      (folder_ / "xdotool.log").string());
    ASSERT_TRUE(tool.WaitForExit(30s).has_value());
  }
  // The click reaches the X server after the move on the same connection, so it lands where the pointer went
  // without waiting for the move to be reported (a wait that never ends when the pointer is there already).
  void ClickInMainWindow(int x, int y) {
    const QRect main = desktop_.Geometry(MainWindow());
    Xdotool({"mousemove", std::to_string(main.x() + x), std::to_string(main.y() + y), "click", "1"});
  }
  // Clicks into the port field, types `text` there and presses Return, as an operator would after a failed
  // start. The keys are sent once the window manager has given the window the keyboard, which a box held.
  void EnterInThePortField(const std::string& text) {
    ClickInMainWindow(245, 20);
    ASSERT_TRUE(WaitFor([&] { return desktop_.InputFocus() == MainWindow(); }))
        << "the keyboard stayed with window " << desktop_.InputFocus();
    Xdotool({"key", "ctrl+a", "type", text});  // type takes the rest of the line as its text
    Xdotool({"key", "Return"});
  }
  void StartServiceFromThePortField(std::uint16_t port) {
    EnterInThePortField(std::to_string(port));
    ASSERT_TRUE(WaitFor([&] { return host_testing::Answers(port); }));
  }

  void SaveScreenshot(const std::string& name) {
    const QImage shot = desktop_.Screenshot();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(1280, 800));
    EXPECT_TRUE(shot.save(
        QDir(QString::fromStdString(rtl::ExecutableFolder())).filePath(QString::fromStdString(name))));
  }

  testing_support::ScratchFolder folder_{std::string("DesktopTest-") +
                                         testing::UnitTest::GetInstance()->current_test_info()->name()};
  XDesktop desktop_{folder_.Path()};
  std::unique_ptr<ChildProcess> program_;
};

// Started with its port taken and a database that accepts the connection but never answers: the window is
// there at once, while the connection is still being tried, with the settings in its labels; the box about
// the port opens in front of it and the connection's box, ten seconds later, in front too and offset from the
// first. A stop while a request waits on that database leaves the window answering, and the service is
// stopped once the request has given up.
TEST_F(DesktopTest, StartupFailuresInFrontAndNoFreezeWhileAStopWaitsOnAHangingDatabase) {
  const host_testing::PortTaker taker(8080);  // taken by this test, or by someone else: either way taken
  HangingDatabase database(HangingDatabase::Mode::Silent);
  StartProgram(database.Port(), "/srv/jokusou/写真");

  ASSERT_TRUE(WaitFor([&] { return MainWindow() != XCB_WINDOW_NONE && !Boxes().empty(); }));
  // The start-up connection is still waiting for its answer: the window did not wait for it.
  EXPECT_EQ(database.Open(), 1);
  EXPECT_TRUE(desktop_.HasIcon(MainWindow()));
  ASSERT_EQ(Boxes().size(), 1u);
  const xcb_window_t portBox = Boxes()[0];
  ExpectBoxesInFrontOfTheMainWindow();
  // Over the window, in the middle across and below the settings, which stay in sight.
  const QRect mainPlace = desktop_.Geometry(MainWindow());
  EXPECT_LE(std::abs(desktop_.Geometry(portBox).center().x() - mainPlace.center().x()), 8);
  EXPECT_GE(desktop_.Geometry(portBox).top(), mainPlace.top() + 153);
  EXPECT_LT(desktop_.Geometry(portBox).top(), mainPlace.bottom());

  ASSERT_TRUE(WaitFor([&] { return BoxesTitled("アプリケーションエラー").size() == 1; }));
  EXPECT_EQ(database.Open(), 0);
  const xcb_window_t connectionBox = BoxesTitled("アプリケーションエラー")[0];
  ExpectBoxesInFrontOfTheMainWindow();
  EXPECT_EQ(desktop_.Geometry(connectionBox).topLeft() - desktop_.Geometry(portBox).topLeft(),
            QPoint(kCascadeStep, kCascadeStep));
  std::this_thread::sleep_for(500ms);  // the last box drawn
  SaveScreenshot("desktop-startup-failure.png");

  // Clicking the window brings it forward with its boxes still in front; a start that succeeds closes the box
  // of the failed one.
  const std::uint16_t port = testing_support::FreePort();
  StartServiceFromThePortField(port);
  ASSERT_TRUE(WaitFor([&] { return Boxes().size() == 1; }));
  EXPECT_EQ(Boxes()[0], connectionBox);
  ExpectBoxesInFrontOfTheMainWindow();

  // The window answers pings when idle: what the stop is held against below.
  EXPECT_TRUE(desktop_.AnswersPing(MainWindow(), 5s));
  // A request that waits on the database, which has taken its connection and says nothing.
  auto request = std::async(std::launch::async, [&] { return ListAnswered(port); });
  ASSERT_TRUE(WaitFor([&] { return database.Open() == 1; }));
  ClickInMainWindow(142, 20);  // 停止
  ASSERT_TRUE(WaitFor([&] { return host_testing::Refuses(port); }));
  // The window answers the window manager's pings within a second each, while the request still waits.
  const xcb_window_t main = MainWindow();
  int answered = 0;
  for (int attempt = 0; attempt < 10 && answered < 3; ++attempt)
    if (desktop_.AnswersPing(main, 1s)) ++answered;
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(database.Open(), 1) << "the request gave up before the window was tried";
  SaveScreenshot("desktop-stopping.png");

  // The request gives up at its connection time-out and is answered (a 500: the stop lets it finish); the
  // stop ends; closing the window ends the process.
  EXPECT_TRUE(request.get());
  ASSERT_TRUE(WaitFor([&] { return database.Open() == 0; }));
  desktop_.RequestClose(main);
  const auto status = program_->WaitForExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

std::string UploadBody(int number, const std::string& picture) {
  return R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2026/12/15 10:15:00","BYOUTOU_NAME":"東",)"
         R"("DECUBITUS_BUNRUI":"初回","DECUBITUS_KUBUN":"仙骨部","FILE_NAME":"p)" +
         std::to_string(number) + R"(.jpg","DECUBITUS_PICTURE":")" + picture + "\"}}";
}

// Twenty port texts that are no number, one after another: twenty boxes, each offset from the one before,
// all on the screen and in front of the window.
TEST_F(DesktopTest, ManyBoxesCascadeInFrontOfTheWindow) {
  const host_testing::PortTaker taker(8080);
  StartProgram(testing_support::FreePort(), (folder_ / "写真").string());
  ASSERT_TRUE(WaitFor([&] { return MainWindow() != XCB_WINDOW_NONE && Boxes().size() == 2; }));
  for (xcb_window_t box : Boxes()) desktop_.RequestClose(box);
  ASSERT_TRUE(WaitFor([&] { return Boxes().empty(); }));

  for (std::size_t i = 1; i <= 20; ++i) {
    EnterInThePortField("p" + std::to_string(i));
    ASSERT_TRUE(WaitFor([&] { return Boxes().size() == i; })) << Boxes().size() << " boxes after text " << i;
  }
  std::this_thread::sleep_for(500ms);  // the last box drawn
  ExpectBoxesInFrontOfTheMainWindow();

  // In the order they opened: the program numbers its windows as it makes them.
  std::vector<xcb_window_t> opened = Boxes();
  std::sort(opened.begin(), opened.end());
  const QRect screen(0, 0, 1280, 800);
  std::vector<QPoint> places;
  for (xcb_window_t box : opened) {
    const QRect geometry = desktop_.Geometry(box);
    EXPECT_TRUE(screen.contains(geometry));
    places.push_back(geometry.topLeft());
  }
  std::string all;
  for (const QPoint& place : places) all += " " + std::to_string(place.x()) + "," + std::to_string(place.y());
  // Each a step right and down from the one before, or right and back up to start a new column.
  for (std::size_t i = 1; i < places.size(); ++i) {
    const QPoint step = places[i] - places[i - 1];
    EXPECT_TRUE(step == QPoint(kCascadeStep, kCascadeStep) || (step.x() == kCascadeStep && step.y() < 0))
        << "box " << i << " of" << all;
  }
  SaveScreenshot("desktop-cascaded-boxes.png");
}

// The databases are down and the ward keeps asking: 200 failed requests and 20 uploads that are no JPEG open
// no box; the operator has the one box of the start-up connection (and the port's), and the window's list.
TEST_F(DesktopTest, FailedRequestsOpenNoBoxes) {
  const host_testing::PortTaker taker(8080);
  StartProgram(testing_support::FreePort(), (folder_ / "写真").string());
  ASSERT_TRUE(WaitFor([&] { return MainWindow() != XCB_WINDOW_NONE && Boxes().size() == 2; }));
  for (xcb_window_t box : Boxes()) desktop_.RequestClose(box);
  ASSERT_TRUE(WaitFor([&] { return Boxes().empty(); }));
  const std::uint16_t port = testing_support::FreePort();
  StartServiceFromThePortField(port);

  int failed = 0;
  for (int i = 0; i < 200; ++i)
    if (testing_support::Get(port, "/WardKubunList").status == 500) ++failed;
  EXPECT_EQ(failed, 200);
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(
        testing_support::Send(port, "POST", "/PictureTransfer", UploadBody(i, "bm90IGEgcGljdHVyZQ==")).body,
        "NG");
  std::this_thread::sleep_for(2s);  // what the requests posted to the window has been shown
  EXPECT_TRUE(Boxes().empty()) << Boxes().size() << " boxes";
  EXPECT_TRUE(desktop_.AnswersPing(MainWindow(), 5s));
  SaveScreenshot("desktop-failed-requests.png");
}

// Closing the window while a request hangs in a database that never answers its query: the window stays,
// answering, while it waits for the request, and the process ends at the stop's bound all the same.
TEST_F(DesktopTest, ClosingEndsTheProcessWithinTheBoundWhileARequestHangsInTheDatabase) {
  const host_testing::PortTaker taker(8080);
  HangingDatabase database(HangingDatabase::Mode::AfterLogin);
  StartProgram(database.Port(), "/srv/jokusou/写真");
  ASSERT_TRUE(WaitFor([&] { return MainWindow() != XCB_WINDOW_NONE && Boxes().size() == 1; }));
  const std::uint16_t port = testing_support::FreePort();
  StartServiceFromThePortField(port);

  auto request = std::async(std::launch::async, [&] { return ListAnswered(port); });
  ASSERT_TRUE(WaitFor([&] { return database.Queries() > 0; }));
  const xcb_window_t main = MainWindow();
  const auto closed = std::chrono::steady_clock::now();
  desktop_.RequestClose(main);
  std::this_thread::sleep_for(1s);
  EXPECT_NE(MainWindow(), XCB_WINDOW_NONE) << "the window went before the service had stopped";
  EXPECT_TRUE(desktop_.AnswersPing(main, 1s) || desktop_.AnswersPing(main, 1s));
  EXPECT_TRUE(host_testing::Refuses(port));

  const auto status = program_->WaitForExit(40s);
  ASSERT_TRUE(status.has_value());
  const auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // It waited for the request, not for the database: the request's own time-out (a 500) and the stop's bound
  // (a cut) both come about 30 s after it arrived, whichever first.
  EXPECT_GE(took, 9s);
  request.get();
}

// systemctl stop, or a logout, sends SIGTERM to the program while its window is on a screen and a ward client
// is still sending a 5 MB photograph: the window's own stop reads the upload to its end, files it, answers
// "OK", and the program ends.
TEST_F(DesktopTest, TerminationSignalWithAWindowFilesTheUploadStillArriving) {
  const host_testing::PortTaker taker(8080);
  const fs::path pictures = folder_ / "写真";
  fs::create_directory(pictures);
  StartProgram(testing_support::FreePort(), pictures.string());
  ASSERT_TRUE(WaitFor([&] { return MainWindow() != XCB_WINDOW_NONE && Boxes().size() == 2; }));
  const std::uint16_t port = testing_support::FreePort();
  StartServiceFromThePortField(port);

  const std::string body =
      UploadBody(7, testing_support::EncodeBase64(testing_support::MakePhotoJpeg(4000, 3000)));
  ASSERT_GE(body.size(), 5'000'000u);
  std::atomic<std::size_t> sent = 0;
  auto upload = std::async(std::launch::async, [&] {
    testing_support::HttpConnection connection(port);
    connection.Send("POST /PictureTransfer HTTP/1.1\r\nHost: ward\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
      if (!connection.Send(std::string_view(body).substr(at, 64 * 1024)))
        return testing_support::HttpAnswer{};
      sent += 64 * 1024;
      std::this_thread::sleep_for(20ms);
    }
    return connection.ReadAnswer();
  });
  ASSERT_TRUE(WaitFor([&] { return sent > body.size() / 4; }));
  program_->Signal(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return host_testing::Refuses(port); }));
  EXPECT_LT(sent, body.size()) << "the upload was whole before the signal; nothing was tested";
  EXPECT_TRUE(desktop_.AnswersPing(MainWindow(), 1s) || desktop_.AnswersPing(MainWindow(), 1s));

  const testing_support::HttpAnswer answer = upload.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  EXPECT_TRUE(fs::exists(pictures / "ID00001234" / "RS202612" / "15" / "p7.jpg"));
  const auto status = program_->WaitForExit(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
