#include <gtest/gtest.h>

#include <QLineEdit>
#include <thread>

#include "tests/ui/WindowTestSupport.h"
#include "ui/WindowDisplay.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

// Texts that arrive with an upload (classification, category, file name) reach the window's labels and the
// operator's message box; a client must not be able to make them markup, such as a heading or an image that
// Qt would fetch from a local path.
class ClientTextTest : public testing::Test {
 protected:
  void SetUp() override {
    // Boxes wait for their window to be on the screen.
    form.Controls().EditPort->setText(QString::number(testing_support::FreePort()));
    form.show();
  }

  ui::T_BedsoreMainForm form{web::NewWebModule1};
  ui::WindowDisplay display{form};
};

TEST_F(ClientTextTest, UploadTextsInLabelsAndMessagesAreShownAsWrittenNotAsMarkup) {
  const std::string markup = "<h1>大</h1><img src=\"/etc/bedsore-server/logo.png\">";
  auto& c = form.Controls();
  std::thread([&] {
    display.Publish(events::UploadRead{1234, markup, markup, markup});
    display.Publish(events::OperatorMessage{events::OperatorMessage::Kind::Message,
                                            "ファイル \"" + markup + "\" を作成できません。"});
  }).join();
  ASSERT_TRUE(host_testing::RunUntil([&] { return !host_testing::VisibleBoxes(form).empty(); }));
  for (QLabel* label : {c.lSatueiBunrui, c.lSatueiKubun, c.lPictureName}) {
    EXPECT_EQ(label->text(), QString::fromStdString(markup));
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
  const auto boxes = host_testing::VisibleBoxes(form);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->textFormat(), Qt::PlainText);
  host_testing::CloseBoxes(form);
}

}  // namespace
