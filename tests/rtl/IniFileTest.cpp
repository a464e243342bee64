/*
 * Checks the INI reader's rules by writing each case's bytes to a temporary file, opening it with
 * rtl::TIniFile and reading one key with a default that no file contains, so a row expecting
 * "<default>" proves the lookup found nothing. A second table builds long values from one repeated
 * character to pin the cut at 2047 UTF-16 units. Further tests cover a missing file, reading the
 * file only at construction, and rtl::ExecutableFolder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rtl/IniFile.h"

namespace {

class TemporaryIni {
 public:
  explicit TemporaryIni(const std::string& content) {
    // The process id and a counter shared by every TemporaryIni keep names apart, both across test
    // processes running at once and within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("IniFileTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".ini");
    // Binary mode writes the bytes unchanged, so the CR LF and byte-order-mark rows reach the
    // reader exactly as written; the unnamed stream is flushed and closed at the end of this
    // statement, before any reader opens the file.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // A file that no longer exists makes remove return false rather than throw.
  ~TemporaryIni() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

struct ReadCase {
  // Also used as the generated test name, so it must be unique and contain only letters, digits
  // and underscores.
  const char* name;
  std::string content;
  std::string section;
  std::string key;
  std::string expected;
};

// Test names carry the case's name; its bytes would only clutter them.
void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << c.name;
}

class IniReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, ReadsTheValue) {
  const ReadCase& c = GetParam();
  TemporaryIni file(c.content);
  rtl::TIniFile ini(file.Path());
  EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected);
}

const std::string kJapanese = "\xE5\x86\x99\xE7\x9C\x9F";  // 写真

// Rows show names and values trimmed but inner blanks kept, one matching pair of outer quotes
// removed, comments recognised only at a line's start after blanks, and the first of repeated keys
// winning; a missing key or section, an empty or empty-quoted value, or a key outside its section
// gives the default.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniReadTest,
    testing::Values(
        ReadCase{"Plain", "[Database]\nPatientDBName=patients\n", "Database", "PatientDBName", "patients"},
        ReadCase{"SectionInAnyCase", "[DATABASE]\nPatientDBName=p\n", "database", "PatientDBName", "p"},
        ReadCase{"KeyInAnyCase", "[Database]\npatientdbname=p\n", "Database", "PATIENTDBNAME", "p"},
        ReadCase{"BlanksAroundNameAndValueTrimmed", "[ Database ]\n  USER_NAME \t=  nurse  \n", "Database",
                 "USER_NAME", "nurse"},
        ReadCase{"InnerBlanksKept", "[Picture]\nOutputPath=/srv/ward photos\n", "Picture", "OutputPath",
                 "/srv/ward photos"},
        ReadCase{"DoubleQuotesRemoved", "[Database]\nPASSWD=\" secret \"\n", "Database", "PASSWD",
                 " secret "},
        ReadCase{"SingleQuotesRemoved", "[Database]\nPASSWD='secret'\n", "Database", "PASSWD", "secret"},
        ReadCase{"UnmatchedQuotesKept", "[Database]\nPASSWD=\"secret'\n", "Database", "PASSWD", "\"secret'"},
        ReadCase{"LoneQuoteKept", "[Database]\nPASSWD=\"\n", "Database", "PASSWD", "\""},
        ReadCase{"EqualsSignInValueKept", "[Database]\nPASSWD=a=b\n", "Database", "PASSWD", "a=b"},
        ReadCase{"CommentLineIgnored", "[Database]\n;PASSWD=old\nPASSWD=new\n", "Database", "PASSWD", "new"},
        ReadCase{"IndentedCommentIgnored", "[Database]\n  ;PASSWD=old\n", "Database", "PASSWD", "<default>"},
        ReadCase{"SemicolonInsideValueKept", "[Database]\nPASSWD=a;b\n", "Database", "PASSWD", "a;b"},
        ReadCase{"CrLfLines", "[Database]\r\nPASSWD=x\r\nUSER_NAME=y\r\n", "Database", "USER_NAME", "y"},
        ReadCase{"LastLineWithoutBreak", "[Database]\nPASSWD=x", "Database", "PASSWD", "x"},
        ReadCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[Database]\nPASSWD=x\n", "Database", "PASSWD", "x"},
        ReadCase{"Utf8ValueKept", "[Picture]\nOutputPath=/srv/" + kJapanese + "\n", "Picture", "OutputPath",
                 "/srv/" + kJapanese},
        ReadCase{"MissingKeyGivesDefault", "[Database]\nPASSWD=x\n", "Database", "USER_NAME", "<default>"},
        ReadCase{"EmptyValueGivesDefault", "[Database]\nPASSWD=\n", "Database", "PASSWD", "<default>"},
        ReadCase{"EmptyQuotedValueGivesDefault", "[Database]\nPASSWD=\"\"\n", "Database", "PASSWD",
                 "<default>"},
        ReadCase{"MissingSectionGivesDefault", "[Database]\nOutputPath=x\n", "Picture", "OutputPath",
                 "<default>"},
        ReadCase{"KeyOfOtherSectionNotSeen", "[Picture]\nPASSWD=x\n[Database]\n", "Database", "PASSWD",
                 "<default>"},
        ReadCase{"KeyBeforeAnySectionNotSeen", "PASSWD=x\n[Database]\n", "Database", "PASSWD", "<default>"},
        ReadCase{"FirstOfRepeatedKeysWins", "[Database]\nPASSWD=first\nPASSWD=second\n", "Database", "PASSWD",
                 "first"},
        ReadCase{"LineWithoutEqualsIgnored", "[Database]\nPASSWD\nPASSWD=x\n", "Database", "PASSWD", "x"},
        ReadCase{"EmptyFile", "", "Database", "PASSWD", "<default>"}),
    [](const testing::TestParamInfo<ReadCase>& testCase) { return testCase.param.name; });

struct LengthCase {
  const char* name;
  std::string unit;  // one character
  std::size_t count;
  std::size_t expectedCount;
};

// Test names carry the case's name; its bytes would only clutter them.
void PrintTo(const LengthCase& c, std::ostream* out) {
  *out << c.name;
}

class IniValueLengthTest : public testing::TestWithParam<LengthCase> {};

// For example, 3000 ASCII characters come back as 2047, and 1100 four-byte characters, which are
// 2200 units, come back as 1023, because a 1024th would need units 2047 and 2048.
TEST_P(IniValueLengthTest, CutsAt2047Utf16Units) {
  const LengthCase& c = GetParam();
  std::string value;
  for (std::size_t i = 0; i < c.count; ++i) value += c.unit;
  TemporaryIni file("[Picture]\nOutputPath=" + value + "\n");
  std::string expected;
  for (std::size_t i = 0; i < c.expectedCount; ++i) expected += c.unit;
  EXPECT_EQ(rtl::TIniFile(file.Path()).ReadString("Picture", "OutputPath", ""), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limit, IniValueLengthTest,
    testing::Values(LengthCase{"AsciiAtLimitKept", "a", 2047, 2047},
                    LengthCase{"AsciiOverLimitCut", "a", 3000, 2047},
                    LengthCase{"JapaneseCountsOneEach", "\xE3\x81\x82", 2100, 2047},
                    // Characters outside the BMP take two units; the one that would
                    // cross the limit is dropped whole rather than split.
                    LengthCase{"SurrogatePairsNotSplit", "\xF0\x9F\x98\x80", 1100, 1023}),
    [](const testing::TestParamInfo<LengthCase>& testCase) { return testCase.param.name; });

// A file that cannot be opened reads like an empty one: each lookup returns the default it was
// given, even an empty default.
TEST(IniFile, MissingFileReadsAsEmpty) {
  rtl::TIniFile ini("/nonexistent/folder/Jokusou.ini");
  EXPECT_EQ(ini.ReadString("Database", "PASSWD", ""), "");
  EXPECT_EQ(ini.ReadString("Database", "PASSWD", "fallback"), "fallback");
}

// Rewriting the file after construction must not change what is read, which shows the contents are
// loaded once when the reader is made.
TEST(IniFile, ReadsTheFileOnlyWhenMade) {
  TemporaryIni file("[Database]\nPASSWD=before\n");
  rtl::TIniFile ini(file.Path());
  std::ofstream(file.Path(), std::ios::binary | std::ios::trunc) << "[Database]\nPASSWD=after\n";
  EXPECT_EQ(ini.ReadString("Database", "PASSWD", ""), "before");
}

// canonical resolves /proc/self/exe to the real file; appending an empty element to its parent
// path adds the trailing slash the folder must end with, so the two paths compare equal.
TEST(ExecutableFolder, IsTheRealFolderOfThisTestProgram) {
  const std::string folder = rtl::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(std::filesystem::path(folder), self.parent_path() / "");
}

}  // namespace
