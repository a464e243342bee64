#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ops/Journal.h"
#include "ops/JournalDisplay.h"
#include "rtl/UniqueFd.h"

namespace {

// Everything written to the read end of a pipe so far.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  return text;
}

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
  }
  rtl::UniqueFd readEnd, writeEnd;
};

TEST_F(JournalTest, EachMessageIsOneLineWithItsLevelPrefix) {
  ops::Journal journal(writeEnd.Get());
  journal.Write(ops::JournalLevel::Error, "フォルダを作成できません");
  journal.Write(ops::JournalLevel::Warning, "two\nlines\r\n<6>forged");
  journal.Write(ops::JournalLevel::Info, "");
  EXPECT_EQ(Drain(readEnd.Get()), "<3>フォルダを作成できません\n<4>two lines  <6>forged\n<6>\n");
}

TEST(OneLine, ControlsBecomeBlanksAndLongTextIsCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"a\tb\x7f"
       "c",
       100, "a b c"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd…"},
      // あ is three bytes: a cut in its middle backs off to before it.
      {"aあい", 3, "a…"},
      {"aあい", 4, "aあ…"},
  };
  for (const Case& c : cases) EXPECT_EQ(ops::OneLine(c.text, c.max), c.expected) << c.text;
}

TEST_F(JournalTest, KeepsTheLastLinesWithTheirTimes) {
  ops::Journal journal(writeEnd.Get());
  const auto before = std::chrono::system_clock::now();
  for (int i = 0; i < 60; ++i) journal.Write(ops::JournalLevel::Info, "line " + std::to_string(i));
  const auto recent = journal.Recent();
  ASSERT_EQ(recent.size(), ops::Journal::kKeptLines);
  EXPECT_EQ(recent.front().text, "line 10");
  EXPECT_EQ(recent.back().text, "line 59");
  EXPECT_GE(recent.front().time, before);
}

TEST(UploadLine, NamesClientPatientFileBytesResultAndTime) {
  events::Upload upload;
  upload.client = "192.0.2.7";
  upload.patientId = 1234;
  upload.fileName = "IMG \"1\"\\\n.jpg";
  upload.bytes = 56789;
  upload.result = events::Upload::Result::NG;
  upload.elapsed = std::chrono::milliseconds(42);
  EXPECT_EQ(ops::UploadLine(upload),
            "写真の受信 client=192.0.2.7 patient=001234 file=\"IMG \\\"1\\\"\\\\ .jpg\" bytes=56789 "
            "result=NG ms=42");

  events::Upload failed;
  EXPECT_EQ(ops::UploadLine(failed),
            "写真の受信 client=- patient=000000 file=\"\" bytes=0 result=failed ms=0");

  // A photograph not filed says why, last, so that the fields before it keep their places.
  upload.fileName = "a.jpg";
  upload.reason = "JPEG エラー #117";
  EXPECT_EQ(ops::UploadLine(upload),
            "写真の受信 client=192.0.2.7 patient=001234 file=\"a.jpg\" bytes=56789 result=NG ms=42 "
            "reason=\"JPEG エラー #117\"");
}

TEST_F(JournalTest, DisplayWritesMessagesAsErrorsAndFailedUploadsAsWarnings) {
  ops::Journal journal(writeEnd.Get());
  ops::JournalDisplay display(journal, "test");
  display.Publish(events::UploadRead{1234, "", "", "x.jpg"});
  display.Publish(events::OperatorMessage{events::OperatorMessage::Kind::Message,
                                          "ファイル \"/srv/x.jpg\" を作成できません。"});
  events::Upload accepted;
  accepted.result = events::Upload::Result::OK;
  const events::Upload failed;  // a failed request is the record's starting state
  display.Publish(accepted);
  display.Publish(failed);
  const std::string written = Drain(readEnd.Get());
  EXPECT_EQ(written,
            "<3>ファイル \"/srv/x.jpg\" を作成できません。\n"
            "<6>" +
                ops::UploadLine(accepted) +
                "\n"
                "<4>" +
                ops::UploadLine(failed) + "\n");
}

// Every read of a patient record is an info line, whatever its result: a failure has its error line already,
// and a refused client its warning once a minute; so is the first refusal of a client's minute.
TEST_F(JournalTest, DisplayWritesEachPatientReadAsAnInfoLine) {
  ops::Journal journal(writeEnd.Get());
  ops::JournalDisplay display(journal, "test");
  using Result = events::PatientRead::Result;
  struct Case {
    events::PatientRead read;
    const char* line;
  };
  const Case cases[] = {
      {{"10.1.4.23", 1234, Result::Found, std::chrono::milliseconds(3)},
       "<6>患者情報の参照 client=10.1.4.23 patient=001234 result=found ms=3\n"},
      {{"2001:db8::7", 77, Result::NotFound, std::chrono::milliseconds(2)},
       "<6>患者情報の参照 client=2001:db8::7 patient=000077 result=not-found ms=2\n"},
      {{"10.1.4.23", -42, Result::Failed, std::chrono::milliseconds(10012)},
       "<6>患者情報の参照 client=10.1.4.23 patient=-000042 result=failed ms=10012\n"},
      {{"10.1.4.23", 1234567, Result::Refused, std::chrono::milliseconds(0)},
       "<6>患者情報の参照 client=10.1.4.23 patient=1234567 result=refused ms=0\n"},
      {{}, "<6>患者情報の参照 client=- patient=000000 result=failed ms=0\n"},
  };
  for (const Case& c : cases) {
    display.Publish(c.read);
    EXPECT_EQ(Drain(readEnd.Get()), c.line);
  }
  // The client's later refusals in the same minute are counted, not written again.
  events::PatientRead repeated{"10.1.4.23", 1234568, Result::Refused, std::chrono::milliseconds(0)};
  repeated.repeatedRefusal = true;
  display.Publish(repeated);
  EXPECT_EQ(Drain(readEnd.Get()), "");
}

}  // namespace
