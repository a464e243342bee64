/*
 * Tests that WindowDisplay carries events published on any thread to the window's labels, image
 * and message boxes. Each test builds a window with the web module and a display bound to it,
 * publishes events (often from a worker thread), then runs the UI event loop with RunUntil until
 * the effect shows. Publishing reaches the window as queued calls, which only run while the UI
 * thread runs its loop. LabelStates records the label texts just before each such call runs, so
 * the first test can check every state in between and their order, not only the final one.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <future>
#include <thread>

#include "tests/ui/WindowTestSupport.h"
#include "ui/WindowDisplay.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

// Notes the text of the watched labels each time a handed-over call is about to run on the window, so that
// every state between two calls is seen, not only the last one.
class LabelStates : public QObject {
 public:
  // Filtering the form itself means each queued call aimed at the form passes through eventFilter
  // before it runs.
  LabelStates(ui::T_BedsoreMainForm& form, std::vector<QLabel*> labels) : form_(form), labels_(labels) {
    form_.installEventFilter(this);
  }
  // The filter is removed here because the form, a fixture member, outlives this local object in
  // the tests.
  ~LabelStates() override { form_.removeEventFilter(this); }

  // Each entry holds the labels' texts in the order they were passed to the constructor.
  std::vector<std::vector<QString>> states;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets the call go on to the form, so each note records the state the previous
    // call left.
    if (watched == &form_ && event->type() == QEvent::MetaCall) Note();
    return false;
  }

 public:
  void Note() {
    std::vector<QString> texts;
    for (QLabel* label : labels_) texts.push_back(label->text());
    // Repeated states are collapsed: several calls that change nothing leave one entry. For
    // example, the empty labels at start are recorded once, however many calls arrive before the
    // first text appears.
    if (states.empty() || states.back() != texts) states.push_back(texts);
  }

 private:
  ui::T_BedsoreMainForm& form_;
  std::vector<QLabel*> labels_;
};

class WindowDisplayTest : public testing::Test {
 protected:
  ui::T_BedsoreMainForm form{web::NewWebModule1};
  ui::WindowDisplay display{form};
};

TEST_F(WindowDisplayTest, WritesFromAnotherThreadArriveCompleteAndInOrderWithoutWaitingForTheWindow) {
  auto& controls = form.Controls();
  LabelStates watched(form, {controls.lPatientID, controls.lSatueiBunrui, controls.lPictureName});
  // Each picture name is 800 characters followed by the upload number.
  const QString longName = QString(QStringLiteral("褥瘡写真")).repeated(200);
  constexpr int kUploads = 300;

  // The writer finishes while the UI thread is not running its loop: handing over never waits for the window.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kUploads; ++i) {
      // Every upload is an UploadStarted followed by an UploadRead; the expected states below rely
      // on that pairing.
      display.Publish(events::UploadStarted{});
      display.Publish(events::UploadRead{i, QStringLiteral("仙骨部 %1").arg(i).toStdString(), "",
                                         (longName + QString::number(i)).toStdString()});
    }
  });
  // The writer is awaited before the loop runs at all, so finishing here shows that Publish
  // returned without the UI thread's help.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // No queued call has run yet, so the labels are still as they were built.
  EXPECT_EQ(controls.lPatientID->text(), "");

  ASSERT_TRUE(host_testing::RunUntil(
      [&] { return controls.lPictureName->text().endsWith(QString::number(kUploads)); }));
  // The last upload's texts are only seen after its call ran, and no later call triggers a note,
  // so it is taken by hand.
  watched.Note();

  // Each upload empties the labels, then shows what its body said all at once; uploads in the order made.
  std::vector<std::vector<QString>> expected{{"", "", ""}};
  for (int i = 1; i <= kUploads; ++i) {
    // For upload 1 the initial empty state serves, since duplicates are collapsed. Upload 1 gives
    // {"000001", "仙骨部 1", longName + "1"}: the ID is padded to six digits.
    if (i > 1) expected.push_back({"", "", ""});
    expected.push_back({QString::number(i).rightJustified(6, '0'), QStringLiteral("仙骨部 %1").arg(i),
                        longName + QString::number(i)});
  }
  EXPECT_EQ(watched.states, expected);
}

TEST_F(WindowDisplayTest, EveryLabelReachesItsControl) {
  auto& c = form.Controls();
  c.lName->setText("前の患者");
  display.Publish(events::DataSources{"192.168.10.5", "bedsore", "192.168.10.6", "patient", "/srv/写真"});
  // The third and fourth fields land in lSatueiBunrui and lSatueiKubun in that order; the name set
  // just before is expected to be emptied.
  display.Publish(events::UploadRead{1234, "初回", "仙骨部", "a.jpg"});
  const std::pair<QLabel*, QString> expected[] = {{c.lServerPath1, "192.168.10.5"},
                                                  {c.lDatabaseName1, "bedsore"},
                                                  {c.lServerPath2, "192.168.10.6"},
                                                  {c.lDatabaseName2, "patient"},
                                                  {c.lSavePath, "/srv/写真"},
                                                  {c.lPatientID, "001234"},
                                                  {c.lName, ""},
                                                  {c.lSatueiBunrui, "初回"},
                                                  {c.lSatueiKubun, "仙骨部"},
                                                  {c.lPictureName, "a.jpg"}};
  // Waiting on the last label assumes every other label of both events has arrived by then.
  ASSERT_TRUE(host_testing::RunUntil([&] { return !c.lPictureName->text().isEmpty(); }));
  for (const auto& [control, text] : expected) {
    EXPECT_EQ(control->text(), text) << control->objectName().toStdString();
    // Labels size themselves to their text.
    if (!text.isEmpty()) {
      // Empty labels are left out of the width check.
      EXPECT_EQ(control->width(), control->sizeHint().width());
    }
    EXPECT_EQ(control->height(), 19);
  }
}

TEST_F(WindowDisplayTest, PictureFillsTheImageControl) {
  auto picture = std::make_shared<imaging::RgbImage>();
  picture->width = 4;
  picture->height = 2;
  // Eight pixels fill the 4 by 2 picture, all the same red.
  for (int i = 0; i < 8; ++i) picture->rgb.insert(picture->rgb.end(), {200, 10, 10});
  // Published from another thread and joined, so the picture arrives only through the queue once
  // the loop runs.
  std::thread([&] { display.Publish(events::UploadPreview{picture}); }).join();
  QLabel* image = form.Controls().Image1;
  ASSERT_TRUE(host_testing::RunUntil([&] { return !image->pixmap().isNull(); }));
  EXPECT_EQ(image->pixmap().size(), QSize(4, 2));
  EXPECT_TRUE(image->hasScaledContents());
  EXPECT_EQ(image->size(), QSize(153, 106));
  // Stretched to the whole control, not kept in proportion.
  const QImage shown = image->grab().toImage();
  EXPECT_EQ(shown.pixelColor(2, 2).red(), 200);
  // Kept in proportion, the 2:1 picture fitted to a width of 153 would be about 76 high, leaving
  // (150, 103) outside it; red there shows the whole control is filled.
  EXPECT_EQ(shown.pixelColor(150, 103).red(), 200);
}

TEST_F(WindowDisplayTest, MessageOpensAPlainBoxNobodyWaitsFor) {
  // Showing starts the service, so a free port avoids a bind failure box that would make a second
  // box.
  form.Controls().EditPort->setText(QString::number(testing_support::FreePort()));
  form.show();
  std::thread([&] {
    display.Publish(
        events::OperatorMessage{events::OperatorMessage::Kind::Message, "写真の保存に失敗しました"});
  }).join();
  ASSERT_TRUE(host_testing::RunUntil([&] { return !host_testing::VisibleBoxes(form).empty(); }));
  const auto boxes = host_testing::VisibleBoxes(form);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->Message(), QStringLiteral("写真の保存に失敗しました"));
  EXPECT_EQ(boxes[0]->windowTitle(), QGuiApplication::applicationDisplayName());
  EXPECT_EQ(boxes[0]->icon(), QMessageBox::NoIcon);
  EXPECT_EQ(boxes[0]->standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(boxes[0]->windowModality(), Qt::NonModal);
}

}  // namespace
