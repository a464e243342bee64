/*
 * Tests start-up against freshly created clinical databases, each from a settings file written to
 * a scratch folder. The first test builds the whole application, shows its window on a free port
 * and checks that no box appears, that the five configuration labels and the output path come from
 * the file, and that the service answers. The second drives the data module alone with a recording
 * display, to check the order in which the labels are written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <filesystem>

#include "host/ServerApplication.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/PgCluster.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/ScratchFolder.h"
#include "tests/ui/WindowTestSupport.h"
#include "ui/ui_UBedsoreMainForm.h"
#include "web/WebModule1.h"

namespace {

TEST(StartupWithDatabases, FillsTheConfigurationLabelsAndListens) {
  testing_support::CreateClinicalDatabases("wound", "patient");
  const testing_support::ScratchFolder scratch("StartupDatabase");
  const std::string iniPath = (scratch / "Jokusou.ini").string();
  testing_support::WriteDatabaseIni(iniPath, "wound", "patient", "", "/srv/jokusou/写真");

  host::ServerApplication objects(web::NewWebModule1, iniPath);
  // The file is deleted as soon as construction returns, so every value checked below must already
  // have been read from it then.
  std::filesystem::remove(iniPath);
  const std::uint16_t port = testing_support::FreePort();
  // The port is set before show, so the service listens on this free port rather than on the
  // field's starting value.
  objects.MainForm().Controls().EditPort->setText(QString::number(port));
  objects.MainForm().show();

  EXPECT_TRUE(host_testing::VisibleBoxes(objects.MainForm()).empty());
  EXPECT_EQ(objects.DataModule().OutputPath(), "/srv/jokusou/写真");
  auto& c = objects.MainForm().Controls();
  // The save path is written last (see the order test below), so once it is non-empty the other
  // four labels can be read.
  ASSERT_TRUE(host_testing::RunUntil([&] { return !c.lSavePath->text().isEmpty(); }));
  EXPECT_EQ(c.lServerPath1->text(), "127.0.0.1");
  EXPECT_EQ(c.lDatabaseName1->text(), "wound");
  EXPECT_EQ(c.lServerPath2->text(), "127.0.0.1");
  EXPECT_EQ(c.lDatabaseName2->text(), "patient");
  EXPECT_EQ(c.lSavePath->text(), QStringLiteral("/srv/jokusou/写真"));
  EXPECT_TRUE(host_testing::Answers(port));
}

TEST(StartupWithDatabases, CreateHandlerWritesTheFiveConfigurationLabelsInOrder) {
  testing_support::CreateClinicalDatabases("wound_order", "patient_order");
  const testing_support::ScratchFolder scratch("StartupOrder");
  const std::string iniPath = (scratch / "Jokusou.ini").string();
  testing_support::WriteDatabaseIni(iniPath, "wound_order", "patient_order", "", "/srv/p");

  testing_support::RecordingDisplay display;
  data::T_DataModule_PG module(display);
  module.DataModuleCreate(iniPath);
  // Deleting the file here shows that DataModuleCreate read everything it needed during the call.
  std::filesystem::remove(iniPath);

  using events::DisplayLabel;
  using Write = testing_support::RecordingDisplay::LabelWrite;
  // Each pair is one label write, so this also checks that no label is written twice.
  EXPECT_EQ(display.LabelWrites(), (std::vector<Write>{{DisplayLabel::ServerPath1, "127.0.0.1"},
                                                       {DisplayLabel::DatabaseName1, "wound_order"},
                                                       {DisplayLabel::ServerPath2, "127.0.0.1"},
                                                       {DisplayLabel::DatabaseName2, "patient_order"},
                                                       {DisplayLabel::SavePath, "/srv/p"}}));
}

}  // namespace
