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

using data::DisplayLabel;

// Notes the text of the watched labels each time a handed-over call is about to run on the window, so that
// every state between two calls is seen, not only the last one.
class LabelStates : public QObject {
 public:
  LabelStates(ui::T_BedsoreMainForm& form, std::vector<QLabel*> labels) : form_(form), labels_(labels) {
    form_.installEventFilter(this);
  }
  ~LabelStates() override { form_.removeEventFilter(this); }

  std::vector<std::vector<QString>> states;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &form_ && event->type() == QEvent::MetaCall) Note();
    return false;
  }

 public:
  void Note() {
    std::vector<QString> texts;
    for (QLabel* label : labels_) texts.push_back(label->text());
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
  const QString longName = QString(QStringLiteral("褥瘡写真")).repeated(200);
  constexpr int kUploads = 300;

  // The writer finishes while the UI thread is not running its loop: handing over never waits for the window.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kUploads; ++i) {
      display.SetLabel(DisplayLabel::PatientID, QString::number(i).rightJustified(6, '0').toStdString());
      display.SetLabel(DisplayLabel::SatueiBunrui, QStringLiteral("仙骨部 %1").arg(i).toStdString());
      display.SetLabel(DisplayLabel::PictureName, (longName + QString::number(i)).toStdString());
    }
  });
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(controls.lPatientID->text(), "");

  ASSERT_TRUE(host_testing::RunUntil(
      [&] { return controls.lPictureName->text().endsWith(QString::number(kUploads)); }));
  watched.Note();

  // Each upload's three writes show up one after the other, uploads in the order made.
  std::vector<std::vector<QString>> expected{{"", "", ""}};
  for (int i = 1; i <= kUploads; ++i) {
    const QString id = QString::number(i).rightJustified(6, '0');
    const QString bunrui = QStringLiteral("仙骨部 %1").arg(i);
    const QString picture = longName + QString::number(i);
    const QString previousPicture = expected.back()[2];
    expected.push_back({id, expected.back()[1], previousPicture});
    expected.push_back({id, bunrui, previousPicture});
    expected.push_back({id, bunrui, picture});
  }
  EXPECT_EQ(watched.states, expected);
}

TEST_F(WindowDisplayTest, EveryLabelReachesItsControl) {
  auto& c = form.Controls();
  const std::pair<DisplayLabel, QLabel*> targets[] = {{DisplayLabel::ServerPath1, c.lServerPath1},
                                                      {DisplayLabel::DatabaseName1, c.lDatabaseName1},
                                                      {DisplayLabel::ServerPath2, c.lServerPath2},
                                                      {DisplayLabel::DatabaseName2, c.lDatabaseName2},
                                                      {DisplayLabel::SavePath, c.lSavePath},
                                                      {DisplayLabel::PatientID, c.lPatientID},
                                                      {DisplayLabel::Name, c.lName},
                                                      {DisplayLabel::SatueiBunrui, c.lSatueiBunrui},
                                                      {DisplayLabel::SatueiKubun, c.lSatueiKubun},
                                                      {DisplayLabel::PictureName, c.lPictureName}};
  for (auto [label, control] : targets) display.SetLabel(label, control->objectName().toStdString() + " 値");
  ASSERT_TRUE(host_testing::RunUntil([&] { return !c.lPictureName->text().isEmpty(); }));
  for (auto [label, control] : targets) {
    EXPECT_EQ(control->text(), control->objectName() + QStringLiteral(" 値"));
    // Labels size themselves to their text.
    EXPECT_EQ(control->width(), control->sizeHint().width());
    EXPECT_EQ(control->height(), 19);
  }
}

TEST_F(WindowDisplayTest, PictureFillsTheImageControl) {
  data::DisplayPicture picture;
  picture.width = 4;
  picture.height = 2;
  for (int i = 0; i < 8; ++i) picture.rgb.insert(picture.rgb.end(), {200, 10, 10});
  std::thread([&] { display.ShowPicture(picture); }).join();
  QLabel* image = form.Controls().Image1;
  ASSERT_TRUE(host_testing::RunUntil([&] { return !image->pixmap().isNull(); }));
  EXPECT_EQ(image->pixmap().size(), QSize(4, 2));
  EXPECT_TRUE(image->hasScaledContents());
  EXPECT_EQ(image->size(), QSize(153, 106));
  // Stretched to the whole control, not kept in proportion.
  const QImage shown = image->grab().toImage();
  EXPECT_EQ(shown.pixelColor(2, 2).red(), 200);
  EXPECT_EQ(shown.pixelColor(150, 103).red(), 200);
}

TEST_F(WindowDisplayTest, MessageOpensAPlainBoxNobodyWaitsFor) {
  form.Controls().EditPort->setText(QString::number(testing_support::FreePort()));
  form.show();
  std::thread([&] { display.ShowMessage("写真の保存に失敗しました"); }).join();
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
