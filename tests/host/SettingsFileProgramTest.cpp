#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/ui/WindowTestSupport.h"

namespace {

using host_testing::ProgramRun;
using host_testing::ServerProcess;

// A settings file the program cannot use, and the cause it must name.
struct BadFile {
  std::string name;
  std::optional<std::string> content;  // none: no file at all
  bool unreadable;                     // readable by its owner only, and the program runs as another user
  std::string cause;
};

class BadSettingsFile : public testing::TestWithParam<BadFile> {};

// Headless, the program ends with a failure before it listens, on one line that names the file and why.
TEST_P(BadSettingsFile, EndsTheProgramBeforeListeningNamingTheFileAndTheCause) {
  const BadFile& bad = GetParam();
  const std::uint16_t port = testing_support::FreePort();
  ProgramRun run{.arguments = {"--port", std::to_string(port)}};
  if (bad.unreadable) run.user = "nobody";
  ServerProcess program("BadSettings" + bad.name, bad.content, run);
  if (bad.unreadable) {
    // Made by root for root alone, or, for a user who is not root, for nobody at all.
    std::filesystem::permissions(program.Folder() / "Jokusou.ini",
                                 std::filesystem::perms(::geteuid() == 0 ? 0600 : 0));
  }
  const int status = program.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto lines = program.OutputLines();
  ASSERT_EQ(lines.size(), 1u) << program.Output();
  EXPECT_EQ(lines[0].rfind("<3>設定ファイル \"" + (program.Folder() / "Jokusou.ini").string() + "\" ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find(bad.cause), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("設定を直して起動し直すまで、サービスを開始しません"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(host_testing::Refuses(port));
}

std::string Utf16Le(const std::string& ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Program, BadSettingsFile,
    testing::Values(
        BadFile{"Missing", std::nullopt, false, "がありません"},
        BadFile{"Unreadable", "[Database]\nPASSWD=x\n", true, "を読めません: Permission denied"},
        BadFile{"RandomBytes", std::string("\x8F\x01\xC3\x28\xA0\xFF\x10\xE2\x82", 9), false,
                "を読めません: 1 行目が UTF-8 ではありません"},
        BadFile{"Utf16", Utf16Le("[Picture]\r\nOutputPath=/srv\r\n"), false,
                "を読めません: UTF-16 で保存されています"},
        BadFile{"Utf16WithoutMark", Utf16Le("[Picture]\r\n").substr(2), false,
                "1 行目に NUL バイトがあります"},
        // [Picture] OutputPath=/srv/写真 in Shift_JIS.
        BadFile{"ShiftJis", "[Picture]\nOutputPath=/srv/\x8E\xCA\x90\x5E\n", false,
                "を読めません: 2 行目が UTF-8 ではありません (Shift_JIS などで保存されていませんか)"}),
    [](const testing::TestParamInfo<BadFile>& file) { return file.param.name; });

// Written by a Windows editor: a byte-order mark and CR LF line ends are read as the settings they are. Keys
// and sections the program does not know are a warning each, naming the line.
TEST(SettingsFile, WithByteOrderMarkAndCrLfIsReadAndUnknownNamesAreWarned) {
  testing_support::CreateClinicalDatabases("wound_crlf", "patient_crlf");
  std::string ini = "\xEF\xBB\xBF" + host_testing::ClusterIni("wound_crlf", "patient_crlf", "/tmp") +
                    "PGPort=5433\n[Databse]\nPASSWD=x\nnot a setting\n";
  for (std::size_t at = ini.find('\n'); at != std::string::npos; at = ini.find('\n', at + 2))
    ini.insert(at, "\r");
  const std::uint16_t port = testing_support::FreePort();
  ServerProcess program("CrLf", ini, ProgramRun{.arguments = {"--port", std::to_string(port)}});
  ASSERT_TRUE(program.AnswersWithin(port, std::chrono::seconds(30))) << program.Output();
  const auto lists = testing_support::Get(port, "/WardKubunList");
  EXPECT_NE(lists.body.find("内科"), std::string::npos) << lists.body;
  const std::string file = (program.Folder() / "Jokusou.ini").string();
  const auto lines = program.OutputLines();
  for (const std::string& warning :
       {"<4>" + file + " の 10 行目: [Picture] PGPort は知らないキーです (使われません)",
        "<4>" + file + " の 11 行目: [Databse] は知らないセクションです (中のキーは使われません)",
        "<4>" + file + " の 13 行目: セクションでも「キー=値」でもコメントでもありません (使われません)"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end()) << warning << "\n"
                                                                           << program.Output();
}

// A [Service] Port that is not a port is an error of the settings: the program does not start elsewhere.
TEST(SettingsFile, ServicePortThatIsNotAPortEndsTheProgram) {
  ServerProcess program("BadPort", std::string("[Service]\nPort=80a\n"));
  const int status = program.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(program.OutputLines(),
            std::vector<std::string>{"<3>[Service] Port: '80a' はポート番号 (0〜65535) ではありません "
                                     "(設定を直して起動し直すまで、サービスを開始しません)"});
}

}  // namespace
