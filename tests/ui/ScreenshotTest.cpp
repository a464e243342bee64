#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QImage>

#include "tests/ui/WindowTestSupport.h"
#include "ui/WindowDisplay.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

// Saves the window as an operator sees it after an upload, as window.png beside the test program.
TEST(Screenshot, WindowWithConfigurationAndOneUpload) {
  ui::T_BedsoreMainForm form(web::NewWebModule1);
  // The port the operator sees at start when it is free here; any other free port otherwise.
  form.show();
  if (!form.Server().Active()) {
    host_testing::CloseBoxes(form);
    form.Controls().EditPort->setText(QString::number(testing_support::FreePort()));
    form.ButtonStartClick();
  }
  ASSERT_TRUE(form.Server().Active());
  ui::WindowDisplay display(form);
  display.Publish(
      events::DataSources{"192.168.10.5", "bedsore", "192.168.10.6", "patient", "/srv/jokusou/写真"});
  display.Publish(events::UploadRead{1234, "仙骨部", "初回", "001234_20261215_0930.jpg"});
  auto picture = std::make_shared<imaging::RgbImage>(imaging::RgbImage{64, 48, {}});
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      picture->rgb.insert(picture->rgb.end(),
                          {std::uint8_t(150 + x), std::uint8_t(90 + y), std::uint8_t(80)});
  display.Publish(events::UploadPreview{picture});
  ASSERT_TRUE(host_testing::RunUntil([&] { return !form.Controls().Image1->pixmap().isNull(); }));
  host_testing::RunToNextIdle();

  // The captions need a face with Japanese glyphs.
  const QFontInfo captionFont(form.Controls().Label6->font());
  EXPECT_TRUE(captionFont.family() == "Tahoma" || captionFont.family().contains("Gothic"))
      << captionFont.family().toStdString();
  EXPECT_EQ(captionFont.pixelSize(), 16);
  EXPECT_TRUE(form.Controls().lPatientID->font().bold());
  // Value labels are drawn in blue, whatever role the window's face takes.
  const QImage value = form.Controls().lPatientID->grab().toImage();
  int bluePixels = 0;
  for (int y = 0; y < value.height(); ++y)
    for (int x = 0; x < value.width(); ++x) {
      const QColor pixel = value.pixelColor(x, y);
      if (pixel.blue() > 200 && pixel.red() < 80 && pixel.green() < 80) ++bluePixels;
    }
  EXPECT_GT(bluePixels, 20);

  const QImage shot = form.grab().toImage();
  EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(713, 252));
  EXPECT_TRUE(shot.save(QDir(QCoreApplication::applicationDirPath()).filePath("window.png")));
}

TEST(Window, FixedClientAreaWithoutMaximiseBox) {
  ui::T_BedsoreMainForm form(web::NewWebModule1);
  EXPECT_EQ(form.windowTitle(), "_BedsoreMainForm");
  EXPECT_EQ(form.size(), QSize(713, 252));
  EXPECT_EQ(form.minimumSize(), QSize(713, 252));
  EXPECT_EQ(form.maximumSize(), QSize(713, 252));
  EXPECT_EQ(form.pos(), QPoint(271, 114));
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  // The panels stack from the top and share the client area.
  auto& c = form.Controls();
  EXPECT_EQ(c.Panel1->geometry(), QRect(0, 0, 713, 41));
  EXPECT_EQ(c.Panel2->geometry(), QRect(0, 41, 713, 112));
  EXPECT_EQ(c.Panel3->geometry(), QRect(0, 153, 713, 99));
  // Whatever face was found, no caption runs into its value label.
  const std::pair<QLabel*, QLabel*> captionAndValue[] = {
      {c.Label2, c.lServerPath1},   {c.Label3, c.lDatabaseName1}, {c.Label4, c.lServerPath2},
      {c.Label5, c.lDatabaseName2}, {c.Label6, c.lSavePath},      {c.Label9, c.lPatientID},
      {c.Label10, c.lName},         {c.Label11, c.lSatueiBunrui}, {c.Label12, c.lSatueiKubun},
      {c.Label13, c.lPictureName}};
  for (auto [caption, value] : captionAndValue) {
    EXPECT_LE(caption->x() + caption->width(), value->x()) << caption->text().toStdString();
    EXPECT_EQ(caption->height(), 19);
  }
}

}  // namespace
