#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QTextLayout>
#include <cstdlib>

#include "tests/ui/WindowTestSupport.h"
#include "ui/OperatorMessageBoxes.h"
#include "ui/UBedsoreMainForm.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

constexpr int kMaxWidth = 440;

QFont MessageFont() {
  QFont font(QStringLiteral("IPAPGothic"));
  font.setPixelSize(13);
  return font;
}

QString WithoutBlanks(QString text) {
  text.remove(QRegularExpression(QStringLiteral("\\s")));
  return text;
}

// How a plain wrap at the widest width breaks the text: as many characters on each line as fit.
int GreedyLastLineWidth(const QString& paragraph) {
  QTextLayout layout(paragraph, MessageFont());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal last = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(kMaxWidth);
    last = line.naturalTextWidth();
  }
  layout.endLayout();
  return int(last);
}

struct WrapCase {
  const char* name;
  QString text;
  int lines;
};

void PrintTo(const WrapCase& c, std::ostream* out) {
  *out << c.name;
}

class EvenWrapTest : public testing::TestWithParam<WrapCase> {};

TEST_P(EvenWrapTest, FewestLinesOfEvenLengthWithNothingLost) {
  const WrapCase& c = GetParam();
  const QFontMetrics metrics(MessageFont());
  const QString wrapped = ui::EvenlyWrapped(c.text, MessageFont(), kMaxWidth);
  EXPECT_EQ(WithoutBlanks(wrapped), WithoutBlanks(c.text));
  const QStringList lines = wrapped.split('\n');
  EXPECT_EQ(lines.size(), c.lines) << wrapped.toStdString();
  int widest = 0;
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  EXPECT_LE(widest, kMaxWidth);
  // No line is a short remainder of the one before it.
  for (const QString& line : lines)
    EXPECT_GE(metrics.horizontalAdvance(line) * 3, widest * 2) << wrapped.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EvenWrapTest,
    testing::Values(
        WrapCase{"ShortStaysOnOneLine", QStringLiteral("写真の保存に失敗しました"), 1},
        WrapCase{"JapaneseSentences",
                 QStringLiteral(
                     "写真を保存できませんでした。保存先のフォルダとディスクの空きを確かめてください。"),
                 2},
        WrapCase{"EnglishWords",
                 QStringLiteral("EDatabaseError: connection to server at \"192.168.10.5\", port 5432 failed: "
                                "timeout expired while waiting for the server to answer the start-up packet"),
                 3}),
    [](const testing::TestParamInfo<WrapCase>& testCase) { return testCase.param.name; });

TEST(EvenWrap, TheJapaneseCaseWouldOtherwiseLeaveAFewCharactersAlone) {
  // The case above is a real one: a plain wrap leaves a syllable alone on its last line.
  const QString text =
      QStringLiteral("写真を保存できませんでした。保存先のフォルダとディスクの空きを確かめてください。");
  EXPECT_LT(GreedyLastLineWidth(text) * 3, kMaxWidth);
}

TEST(EvenWrap, ParagraphsAreWrappedEachOnItsOwn) {
  const QString text = QStringLiteral("短い行\n") + QString(QStringLiteral("長い段落です。")).repeated(8);
  const QStringList lines = ui::EvenlyWrapped(text, MessageFont(), kMaxWidth).split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], QStringLiteral("短い行"));
  EXPECT_EQ(lines[1].size(), lines[2].size());
}

class MessageBoxTest : public testing::Test {
 protected:
  void ShowForm() {
    // The offscreen screen is small: the window goes where the whole cascade has room.
    form.move(0, 0);
    form.Controls().EditPort->setText(QString::number(testing_support::FreePort()));
    form.show();
  }
  ui::T_BedsoreMainForm form{web::NewWebModule1};
};

TEST_F(MessageBoxTest, BoxesRaisedBeforeTheWindowIsShownWaitForIt) {
  form.ShowMessage("一つ目");
  form.ShowMessage("二つ目");
  host_testing::RunToNextIdle();
  EXPECT_TRUE(host_testing::VisibleBoxes(form).empty());
  ShowForm();
  const auto boxes = host_testing::BoxesOnceShown(form, 2);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]->Message(), QStringLiteral("一つ目"));
  EXPECT_EQ(boxes[1]->Message(), QStringLiteral("二つ目"));
}

TEST_F(MessageBoxTest, BoxesCascadeOverTheWindowWithItsIconAndAWholeTitle) {
  ShowForm();
  // Three messages of their own: the same message again would be counted in its open box.
  for (int i = 1; i <= 3; ++i)
    form.ShowApplicationError(std::runtime_error("接続できません (" + std::to_string(i) + " 回目)"));
  const auto boxes = host_testing::BoxesOnceShown(form, 3);
  ASSERT_EQ(boxes.size(), 3u);
  // The first over the window, in the middle across and below the settings, so that they stay in sight.
  // (A box of an odd width has no middle pixel: within one.)
  EXPECT_LE(std::abs(boxes[0]->geometry().center().x() - form.geometry().center().x()), 1);
  const int titleBar = form.geometry().top() - form.frameGeometry().top();
  EXPECT_EQ(boxes[0]->geometry().top(), form.geometry().top() + form.Controls().Panel3->y() + titleBar);
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_EQ(boxes[i]->geometry().topLeft() - boxes[i - 1]->geometry().topLeft(),
              QPoint(ui::OperatorMessageBoxes::kCascadeStep, ui::OperatorMessageBoxes::kCascadeStep));
  for (const auto* box : boxes) {
    EXPECT_FALSE(box->windowIcon().isNull());
    EXPECT_EQ(box->windowIcon().cacheKey(), form.windowIcon().cacheKey());
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GT(box->width(), QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + 100);
  }
  // Closing the last lets the next box take its place.
  boxes[2]->close();
  form.ShowMessage("四つ目");
  const auto now = host_testing::VisibleBoxes(form);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2]->geometry().topLeft(),
            boxes[1]->geometry().topLeft() +
                QPoint(ui::OperatorMessageBoxes::kCascadeStep, ui::OperatorMessageBoxes::kCascadeStep));
}

TEST_F(MessageBoxTest, ManyBoxesStayOnTheScreenAndApart) {
  ShowForm();
  for (int i = 0; i < 20; ++i)
    form.ShowMessage(QStringLiteral("写真 %1 を保存できません").arg(i).toStdString());
  const auto boxes = host_testing::BoxesOnceShown(form, 20);
  ASSERT_EQ(boxes.size(), 20u);
  const QRect screen = form.screen()->availableGeometry();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_TRUE(screen.contains(boxes[i]->geometry())) << i;
    if (i > 0) {
      EXPECT_NE(boxes[i]->geometry().topLeft(), boxes[i - 1]->geometry().topLeft()) << i;
    }
  }
}

}  // namespace
