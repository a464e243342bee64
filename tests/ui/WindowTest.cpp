#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/ui/WindowTestSupport.h"
#include "ui/UBedsoreMainForm.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

using host_testing::Answers;
using host_testing::Refuses;
using host_testing::RunToNextIdle;
using host_testing::VisibleBoxes;
using State = ui::T_BedsoreMainForm::ServiceState;

// Runs the event loop until a stop has ended (it waits for the connection threads away from the UI thread).
bool StoppedSoon(ui::T_BedsoreMainForm& form) {
  return host_testing::RunUntil([&] { return form.State() == State::Stopped; });
}

class WindowTest : public testing::Test {
 protected:
  void ShowOnPort(const QString& portText) {
    form.Controls().EditPort->setText(portText);
    form.show();
  }
  void ExpectOneErrorBox(const QString& text) {
    const auto boxes = host_testing::BoxesOnceShown(form, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->Message(), text);
    EXPECT_EQ(boxes[0]->windowTitle(), QGuiApplication::applicationDisplayName());
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
    EXPECT_EQ(boxes[0]->standardButtons(), QMessageBox::Ok);
    EXPECT_FALSE(boxes[0]->isModal());
    EXPECT_EQ(boxes[0]->windowModality(), Qt::NonModal);
  }

  ui::T_BedsoreMainForm form{web::NewWebModule1};
  std::uint16_t port = testing_support::FreePort();
};

TEST_F(WindowTest, StartsInitiallyStoppedWithThePortFieldAt8080) {
  auto& controls = form.Controls();
  EXPECT_EQ(controls.EditPort->text(), "8080");
  EXPECT_FALSE(form.Server().Active());
  for (QLabel* label : {controls.lPatientID, controls.lName, controls.lSatueiBunrui, controls.lSatueiKubun,
                        controls.lPictureName})
    EXPECT_TRUE(label->text().isEmpty()) << label->objectName().toStdString();
}

TEST_F(WindowTest, ShowingStartsTheServiceOnThePortField) {
  ShowOnPort(QString::number(port));
  EXPECT_TRUE(form.Server().Active());
  EXPECT_EQ(form.Server().DefaultPort(), port);
  EXPECT_TRUE(Answers(port));
  EXPECT_TRUE(VisibleBoxes(form).empty());
}

TEST_F(WindowTest, ShowingAgainWhileListeningChangesNothing) {
  ShowOnPort(QString::number(port));
  form.hide();
  form.Controls().EditPort->setText("not a port");
  form.show();
  EXPECT_TRUE(form.Server().Active());
  EXPECT_EQ(form.Server().DefaultPort(), port);
  EXPECT_TRUE(VisibleBoxes(form).empty());
  EXPECT_TRUE(Answers(port));
}

TEST_F(WindowTest, StopAndStartFollowedByTheControlsAtTheNextIdleMoment) {
  auto& controls = form.Controls();
  ShowOnPort(QString::number(port));
  RunToNextIdle();
  EXPECT_FALSE(controls.ButtonStart->isEnabled());
  EXPECT_TRUE(controls.ButtonStop->isEnabled());
  EXPECT_FALSE(controls.EditPort->isEnabled());

  controls.ButtonStop->click();
  // Listening ends at once; the rest of the stop ends soon after, with no request in progress.
  EXPECT_TRUE(Refuses(port));
  ASSERT_TRUE(StoppedSoon(form));
  EXPECT_FALSE(form.Server().Active());
  // The controls follow the state only once the UI thread has nothing else to do.
  RunToNextIdle();
  EXPECT_TRUE(controls.ButtonStart->isEnabled());
  EXPECT_FALSE(controls.ButtonStop->isEnabled());
  EXPECT_TRUE(controls.EditPort->isEnabled());

  // Stopped, the port can be changed; starting listens on the new one.
  const std::uint16_t secondPort = testing_support::FreePort();
  controls.EditPort->setText(QString::number(secondPort));
  controls.ButtonStart->click();
  EXPECT_TRUE(form.Server().Active());
  EXPECT_TRUE(Answers(secondPort));
  EXPECT_TRUE(Refuses(port));
  RunToNextIdle();
  EXPECT_FALSE(controls.ButtonStart->isEnabled());
  EXPECT_TRUE(controls.ButtonStop->isEnabled());
  EXPECT_FALSE(controls.EditPort->isEnabled());

  // And again, several times over.
  for (int round = 0; round < 3; ++round) {
    form.ButtonStopClick();
    EXPECT_TRUE(Refuses(secondPort));
    ASSERT_TRUE(StoppedSoon(form));
    form.ButtonStartClick();
    EXPECT_TRUE(Answers(secondPort));
  }
  EXPECT_TRUE(VisibleBoxes(form).empty());
}

TEST_F(WindowTest, DisabledButtonsIgnoreClicks) {
  auto& controls = form.Controls();
  ShowOnPort(QString::number(port));
  RunToNextIdle();
  controls.ButtonStart->click();  // disabled while listening
  EXPECT_TRUE(form.Server().Active());
  form.ButtonStopClick();
  controls.ButtonStop->click();   // still enabled until the next idle moment: stopping twice is harmless
  controls.ButtonStart->click();  // still disabled: no start while the stop goes on
  ASSERT_TRUE(StoppedSoon(form));
  EXPECT_FALSE(form.Server().Active());
  RunToNextIdle();
  controls.ButtonStop->click();  // now disabled
  EXPECT_EQ(form.State(), State::Stopped);
  EXPECT_TRUE(VisibleBoxes(form).empty());
}

struct BadPortCase {
  const char* name;
  QString text;
  QString message;
};

// Test names carry the case's name; its bytes would only clutter them.
void PrintTo(const BadPortCase& c, std::ostream* out) {
  *out << c.name;
}

class WindowBadPortTest : public WindowTest, public testing::WithParamInterface<BadPortCase> {};

TEST_P(WindowBadPortTest, ReportsTheTextAndStaysStoppedUntilCorrected) {
  const BadPortCase& c = GetParam();
  auto& controls = form.Controls();
  ShowOnPort(c.text);
  // The window is shown all the same, with the failure in a box that does not hold anything up.
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.Server().Active());
  ExpectOneErrorBox(c.message);
  RunToNextIdle();
  EXPECT_TRUE(controls.ButtonStart->isEnabled());
  EXPECT_TRUE(controls.EditPort->isEnabled());

  // The same failure from the start button: counted in the box still open, not a second box.
  controls.ButtonStart->click();
  EXPECT_FALSE(form.Server().Active());
  RunToNextIdle();
  ASSERT_EQ(VisibleBoxes(form).size(), 1u);
  EXPECT_EQ(VisibleBoxes(form)[0]->Count(), 2);

  // Corrected, the start succeeds, and the boxes of the failed starts go: what they said is put right.
  controls.EditPort->setText(QString::number(port));
  controls.ButtonStart->click();
  EXPECT_TRUE(form.Server().Active());
  EXPECT_TRUE(Answers(port));
  EXPECT_TRUE(VisibleBoxes(form).empty());
}

const QString kNotInteger = QStringLiteral("'%1' は整数ではありません");
const QString kNotPort = QStringLiteral("'%1' はポート番号 (0〜65535) ではありません");

INSTANTIATE_TEST_SUITE_P(
    Texts, WindowBadPortTest,
    testing::Values(BadPortCase{"Empty", "", kNotInteger.arg("")},
                    BadPortCase{"Letters", "abc", kNotInteger.arg("abc")},
                    BadPortCase{"TrailingBlank", "8080 ", kNotInteger.arg("8080 ")},
                    BadPortCase{"InnerBlank", "80 80", kNotInteger.arg("80 80")},
                    BadPortCase{"Decimal", "80.0", kNotInteger.arg("80.0")},
                    BadPortCase{"FullWidthDigits", QStringLiteral("８０８０"),
                                kNotInteger.arg(QStringLiteral("８０８０"))},
                    BadPortCase{"BeyondInt32", "4294967296", kNotInteger.arg("4294967296")},
                    BadPortCase{"NineHexDigits", "0x100000000", kNotInteger.arg("0x100000000")},
                    BadPortCase{"Negative", "-1", kNotPort.arg("-1")},
                    BadPortCase{"Above16Bits", "65536", kNotPort.arg("65536")},
                    BadPortCase{"HexWrappingNegative", "$FFFFFFFF", kNotPort.arg("$FFFFFFFF")}),
    [](const testing::TestParamInfo<BadPortCase>& testCase) { return testCase.param.name; });

// The port field takes the integer syntax of the clients' numbers.
struct GoodPortCase {
  const char* name;
  QString (*text)(std::uint16_t port);
};

// Test names carry the case's name; its bytes would only clutter them.
void PrintTo(const GoodPortCase& c, std::ostream* out) {
  *out << c.name;
}

class WindowGoodPortTest : public WindowTest, public testing::WithParamInterface<GoodPortCase> {};

TEST_P(WindowGoodPortTest, ListensOnTheValue) {
  ShowOnPort(GetParam().text(port));
  EXPECT_TRUE(VisibleBoxes(form).empty());
  EXPECT_TRUE(Answers(port));
  // The field shows the port plainly once listening.
  EXPECT_EQ(form.Controls().EditPort->text(), QString::number(port));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WindowGoodPortTest,
    testing::Values(GoodPortCase{"Decimal", [](std::uint16_t p) { return QString::number(p); }},
                    GoodPortCase{"LeadingBlanks", [](std::uint16_t p) { return "  " + QString::number(p); }},
                    GoodPortCase{"PlusSign", [](std::uint16_t p) { return "+" + QString::number(p); }},
                    GoodPortCase{"HexAfter0x", [](std::uint16_t p) { return "0x" + QString::number(p, 16); }},
                    GoodPortCase{"HexAfterDollar",
                                 [](std::uint16_t p) { return "$" + QString::number(p, 16).toUpper(); }}),
    [](const testing::TestParamInfo<GoodPortCase>& testCase) { return testCase.param.name; });

TEST_F(WindowTest, BindFailureLeavesTheServiceStoppedUntilAFreePortIsChosen) {
  const host_testing::PortTaker taker(port);
  ASSERT_TRUE(taker.Bound());
  ShowOnPort(QString::number(port));
  EXPECT_FALSE(form.Server().Active());
  ExpectOneErrorBox(
      QStringLiteral("ソケットをバインドできませんでした。アドレスとポートは既に使われています。"));
  RunToNextIdle();
  EXPECT_TRUE(form.Controls().ButtonStart->isEnabled());
  EXPECT_FALSE(form.Controls().ButtonStop->isEnabled());

  const std::uint16_t freePort = testing_support::FreePort();
  form.Controls().EditPort->setText(QString::number(freePort));
  form.Controls().ButtonStart->click();
  EXPECT_TRUE(form.Server().Active());
  EXPECT_TRUE(Answers(freePort));
}

TEST_F(WindowTest, PortZeroListensOnAPortTheSystemChoseAndTheFieldShowsIt) {
  ShowOnPort("0");
  ASSERT_TRUE(form.Server().Active());
  const QString shown = form.Controls().EditPort->text();
  EXPECT_NE(shown, "0");
  EXPECT_EQ(shown.toUShort(), form.Server().ListeningPort());
  EXPECT_TRUE(Answers(form.Server().ListeningPort()));
}

TEST_F(WindowTest, ReturnInThePortFieldStartsTheServiceWhenStopped) {
  auto& controls = form.Controls();
  ShowOnPort(QString::number(port));
  form.ButtonStopClick();
  ASSERT_TRUE(StoppedSoon(form));
  RunToNextIdle();
  const std::uint16_t secondPort = testing_support::FreePort();
  controls.EditPort->setText(QString::number(secondPort));
  QTest::keyClick(controls.EditPort, Qt::Key_Return);
  EXPECT_EQ(form.State(), State::Listening);
  EXPECT_TRUE(Answers(secondPort));
  // Once listening the field is disabled; Return there does nothing more.
  RunToNextIdle();
  QTest::keyClick(controls.EditPort, Qt::Key_Return);
  EXPECT_TRUE(VisibleBoxes(form).empty());
  EXPECT_EQ(form.State(), State::Listening);
}

TEST_F(WindowTest, ClearScreenEmptiesTheRequestLabelsOnly) {
  auto& controls = form.Controls();
  for (QLabel* label : {controls.lPatientID, controls.lName, controls.lSatueiBunrui, controls.lSatueiKubun,
                        controls.lPictureName, controls.lSavePath})
    form.SetValueLabel(label, "x");
  form.FormCLS();
  for (QLabel* label : {controls.lPatientID, controls.lName, controls.lSatueiBunrui, controls.lSatueiKubun,
                        controls.lPictureName})
    EXPECT_TRUE(label->text().isEmpty()) << label->objectName().toStdString();
  EXPECT_EQ(controls.lSavePath->text(), "x");
}

}  // namespace
