#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "data/DataModule_PG.h"
#include "rtl/Exception.h"
#include "rtl/Folders.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/RecordingDisplay.h"

namespace {

namespace fs = std::filesystem;
using data::DisplayLabel;
using testing_support::EncodeBase64;
using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;
using LabelWrite = testing_support::RecordingDisplay::LabelWrite;

std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text).push_back('"');
  return quoted;
}

std::string Base64Of(const std::vector<std::uint8_t>& bytes) {
  return Quoted(EncodeBase64(bytes));
}

std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::tuple<int, int> SizeOf(const fs::path& jpeg) {
  const auto decoded = testing_support::DecodeJpeg(ReadFileBytes(jpeg.string()));
  return {decoded.width, decoded.height};
}

std::string TwoDigits(int number) {
  std::string text = std::to_string(number);
  if (text.size() < 2) text.insert(text.begin(), '0');
  return text;
}

class PictureTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("picture-transfer-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    module_.OutputPath = (root_ / "Pictures").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the operation with the transfer object written as JSON text (pairs inside the braces).
  bool Upload(const std::string& pairs) {
    rapidjson::Document transfer;
    transfer.Parse(("{" + pairs + "}").c_str());
    EXPECT_FALSE(transfer.HasParseError()) << pairs.substr(0, 200);
    return module_.PictureTransfer(transfer);
  }

  fs::path Pictures() const { return module_.OutputPath; }

  fs::path root_;
  testing_support::RecordingDisplay display_;
  data::T_DataModule_PG module_{display_};
};

TEST_F(PictureTransferTest, FilesThePhotographWithItsQuarterAndHalfCopies) {
  const auto jpeg = MakeJpeg(801, 601);
  EXPECT_TRUE(Upload(R"("PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00","BYOUTOU_NAME":"東病棟",)"
                     R"("DECUBITUS_BUNRUI":"初回","DECUBITUS_KUBUN":"仙骨部","FILE_NAME":"photo.jpg",)"
                     R"("DECUBITUS_PICTURE":)" +
                     Base64Of(jpeg)));

  EXPECT_EQ(
      Tree(Pictures()),
      (std::vector<std::string>{
          "ID00001234/", "ID00001234/RS201803/", "ID00001234/RS201803/29/", "ID00001234/RS201803/29/SamNail/",
          "ID00001234/RS201803/29/SamNail/photo.jpg", "ID00001234/RS201803/29/SamNail2/",
          "ID00001234/RS201803/29/SamNail2/photo.jpg", "ID00001234/RS201803/29/photo.jpg"}));
  const fs::path day = Pictures() / "ID00001234/RS201803/29";
  EXPECT_EQ(ReadFileBytes((day / "photo.jpg").string()), jpeg);
  EXPECT_EQ(SizeOf(day / "SamNail/photo.jpg"), std::make_tuple(200, 150));
  EXPECT_EQ(SizeOf(day / "SamNail2/photo.jpg"), std::make_tuple(400, 300));

  EXPECT_EQ(display_.LabelWrites(), (std::vector<LabelWrite>{
                                        {DisplayLabel::PatientID, ""},
                                        {DisplayLabel::SatueiBunrui, ""},
                                        {DisplayLabel::SatueiKubun, ""},
                                        {DisplayLabel::Name, ""},
                                        {DisplayLabel::PictureName, ""},
                                        {DisplayLabel::PatientID, "001234"},
                                        {DisplayLabel::SatueiBunrui, "初回"},
                                        {DisplayLabel::SatueiKubun, "仙骨部"},
                                        {DisplayLabel::Name, ""},
                                        {DisplayLabel::PictureName, "photo.jpg"},
                                    }));
  ASSERT_EQ(display_.Pictures().size(), 1u);
  EXPECT_EQ(display_.Pictures()[0].width, 306);
  EXPECT_EQ(display_.Pictures()[0].height, 212);
  EXPECT_TRUE(display_.Messages().empty());
}

TEST_F(PictureTransferTest, PatientNumbersNameTheFolderAndTheLabel) {
  struct Case {
    std::string value;
    std::string folder;
    std::string label;
  };
  const Case cases[] = {
      {"1234", "ID00001234", "001234"},     {"\"1234\"", "ID00001234", "001234"},
      {"1234.0", "ID00001234", "001234"},   {"\"abc\"", "ID00000000", "000000"},
      {"12.5", "ID00000000", "000000"},     {"\"-42\"", "ID-00000042", "-000042"},
      {"1234567", "ID01234567", "1234567"}, {"123456789", "ID123456789", "123456789"},
      {"\"0x10\"", "ID00000016", "000016"}, {"-2147483648", "ID-2147483648", "-2147483648"},
      {"true", "ID00000000", "000000"},     {"{}", "ID00000000", "000000"},
  };
  const std::string picture = Base64Of(MakeJpeg(8, 8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(Pictures());
    display_.Clear();
    EXPECT_TRUE(Upload(R"("PATIENT_ID":)" + c.value +
                       R"(,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" + picture));
    EXPECT_TRUE(fs::exists(Pictures() / c.folder / "RS201803/29/p.jpg"));
    EXPECT_EQ(display_.LabelWrites().at(5), (LabelWrite{DisplayLabel::PatientID, c.label}));
  }
}

TEST_F(PictureTransferTest, AnUploadWithoutDateIsFiledUnderToday) {
  const rtl::DateTime before = rtl::Now();
  EXPECT_TRUE(
      Upload(R"("PATIENT_ID":7,"FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" + Base64Of(MakeJpeg(8, 8))));
  const rtl::DateTime after = rtl::Now();
  bool found = false;
  for (const rtl::DateTime& day : {before, after})
    found |= fs::exists(Pictures() / "ID00000007" / ("RS" + std::to_string(day.year) + TwoDigits(day.month)) /
                        TwoDigits(day.day) / "p.jpg");
  EXPECT_TRUE(found);
}

TEST_F(PictureTransferTest, TheFirstPairOfANameCountsAndOtherNamesAreIgnored) {
  const std::string picture = Base64Of(MakeJpeg(8, 8));
  EXPECT_TRUE(Upload(R"("file_name":"lower.jpg","FILE_NAME":"first.jpg","PATIENT_ID":1,"PATIENT_ID":2,)"
                     R"("STUDY_DATE":"2018/03/29","STUDY_DATE":"not a date","FILE_NAME":"second.jpg",)"
                     R"("DECUBITUS_PICTURE":)" +
                     picture + R"(,"DECUBITUS_PICTURE":"")"));
  EXPECT_TRUE(fs::exists(Pictures() / "ID00000001/RS201803/29/first.jpg"));
  EXPECT_EQ(Tree(Pictures() / "ID00000001/RS201803/29").size(), 5u);
}

TEST_F(PictureTransferTest, ABadStudyDateFailsAfterTheLabelsAreEmptied) {
  try {
    Upload(R"("PATIENT_ID":1234,"STUDY_DATE":"2018-03-29T10:15:30","FILE_NAME":"p.jpg")");
    FAIL() << "accepted";
  } catch (const rtl::EConvertError& error) {
    EXPECT_EQ(std::string(error.what()), "'2018-03-29T10:15:30' は日付または時刻ではありません");
  }
  EXPECT_EQ(display_.LabelWrites().size(), 5u);
  for (auto& write : display_.LabelWrites()) EXPECT_EQ(write.text, "");
  EXPECT_FALSE(fs::exists(Pictures()));
}

TEST_F(PictureTransferTest, PicturesThatCannotBeDecodedGiveNGAndAMessageButTheFoldersStay) {
  const auto jpeg = MakeJpeg(16, 16);
  struct Case {
    std::string picturePair;
    std::string message;
  };
  const Case cases[] = {
      {R"(,"DECUBITUS_PICTURE":)" + Base64Of({'G', 'I', 'F', '8', '9', 'a'}), "JPEG エラー #53"},
      {R"(,"DECUBITUS_PICTURE":)" + Base64Of({0xFF, 0xD8, 0xFF, 0xD9}), "JPEG エラー #51"},
      {R"(,"DECUBITUS_PICTURE":"")", "JPEG エラー #42"},
      {"", "JPEG エラー #42"},                               // no picture at all
      {R"(,"DECUBITUS_PICTURE":"!*=")", "JPEG エラー #42"},  // nothing of the alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(Pictures());
    display_.Clear();
    EXPECT_FALSE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg")" + c.picturePair));
    EXPECT_EQ(Tree(Pictures()), (std::vector<std::string>{
                                    "ID00000005/", "ID00000005/RS201803/", "ID00000005/RS201803/29/",
                                    "ID00000005/RS201803/29/SamNail/", "ID00000005/RS201803/29/SamNail2/"}));
    EXPECT_EQ(display_.Messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(display_.Pictures().empty());
  }
}

TEST_F(PictureTransferTest, TinyPicturesAndPicturesCutShortAreStored) {
  const auto whole = MakeJpeg(801, 601);
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 700);  // the header and a little data
  struct Case {
    std::vector<std::uint8_t> jpeg;
    std::tuple<int, int> quarter, half;
  };
  const Case cases[] = {
      {MakeJpeg(3, 3), {0, 0}, {1, 1}},
      {MakeJpeg(1, 1), {0, 0}, {0, 0}},
      {MakeJpeg(7, 2), {1, 0}, {3, 1}},
      {cut, {200, 150}, {400, 300}},
  };
  for (const Case& c : cases) {
    fs::remove_all(Pictures());
    EXPECT_TRUE(
        Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" +
               Base64Of(c.jpeg)));
    const fs::path day = Pictures() / "ID00000005/RS201803/29";
    EXPECT_EQ(ReadFileBytes((day / "p.jpg").string()), c.jpeg);
    for (auto [file, size] :
         {std::pair{day / "SamNail/p.jpg", c.quarter}, std::pair{day / "SamNail2/p.jpg", c.half}}) {
      if (std::get<0>(size) == 0 || std::get<1>(size) == 0)
        EXPECT_EQ(fs::file_size(file), 0u);
      else
        EXPECT_EQ(SizeOf(file), size);
    }
  }
  EXPECT_TRUE(display_.Messages().empty());
}

TEST_F(PictureTransferTest, NamesThatAreNotPlainAreRefusedWithNothingMade) {
  const std::string picture = Base64Of(MakeJpeg(8, 8));
  for (std::string name :
       {R"(..\\x.jpg)", "../x.jpg", "a/b.jpg", "c:d.jpg", "..", "a\\u0000b.jpg", "/abs.jpg"}) {
    SCOPED_TRACE(name);
    display_.Clear();
    EXPECT_FALSE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":")" + name +
                        R"(","DECUBITUS_PICTURE":)" + picture));
    EXPECT_FALSE(fs::exists(Pictures()));
    EXPECT_TRUE(display_.Messages().empty());
    EXPECT_TRUE(display_.Pictures().empty());
  }
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(PictureTransferTest, AnEmptyFileNameNamesTheFolderItselfAndCannotBeWritten) {
  EXPECT_FALSE(
      Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","DECUBITUS_PICTURE":)" + Base64Of(MakeJpeg(8, 8))));
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  EXPECT_EQ(display_.Messages(),
            std::vector<std::string>{"ファイル \"" + day.string() + "/\" を作成できません。Not a directory"});
  EXPECT_EQ(Tree(day), (std::vector<std::string>{"SamNail/", "SamNail2/"}));
}

TEST_F(PictureTransferTest, ASecondUploadReplacesAllThreeFilesAndRemakesMissingCopyFolders) {
  const auto first = MakeJpeg(801, 601);
  const auto second = MakeJpeg(41, 21, testing_support::JpegKind::Progressive);
  const std::string prefix =
      R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)";
  EXPECT_TRUE(Upload(prefix + Base64Of(first)));
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  fs::remove_all(day / "SamNail2");
  EXPECT_TRUE(Upload(prefix + Base64Of(second)));
  EXPECT_EQ(ReadFileBytes((day / "p.jpg").string()), second);
  EXPECT_EQ(SizeOf(day / "SamNail/p.jpg"), std::make_tuple(10, 5));
  EXPECT_EQ(SizeOf(day / "SamNail2/p.jpg"), std::make_tuple(20, 10));
}

TEST_F(PictureTransferTest, AFolderThatCannotBeMadeFailsWithoutAMessage) {
  fs::create_directories(Pictures());
  std::ofstream((Pictures() / "ID00000005").string()) << "a file in the way";
  try {
    Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" +
           Base64Of(MakeJpeg(8, 8)));
    FAIL() << "stored";
  } catch (const rtl::EInOutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "フォルダ \"" + (Pictures() / "ID00000005/").string() + "\" を作成できません。File exists");
  }
  EXPECT_TRUE(display_.Messages().empty());
}

TEST_F(PictureTransferTest, AMissingCopyFolderShowsAsTheFileThatCannotBeCreated) {
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  fs::create_directories(day);
  std::ofstream((day / "SamNail2").string()) << "a file in the way";
  EXPECT_FALSE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" +
                      Base64Of(MakeJpeg(8, 8))));
  EXPECT_EQ(display_.Messages(), std::vector<std::string>{"ファイル \"" + (day / "SamNail2/p.jpg").string() +
                                                          "\" を作成できません。Not a directory"});
  // The files before the failing one are stored.
  EXPECT_TRUE(fs::exists(day / "p.jpg"));
  EXPECT_TRUE(fs::exists(day / "SamNail/p.jpg"));
}

TEST_F(PictureTransferTest, AFullDiskGivesNGAndKeepsThePreviousPhotograph) {
  fs::create_directories(Pictures());
  if (::mount("tmpfs", Pictures().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << rtl::SystemErrorText(errno) << ")";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{Pictures()};

  const std::string prefix =
      R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)";
  const auto small = MakeJpeg(64, 64);
  EXPECT_TRUE(Upload(prefix + Base64Of(small)));
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  const auto smallQuarter = ReadFileBytes((day / "SamNail/p.jpg").string());

  EXPECT_FALSE(Upload(prefix + Base64Of(MakeJpeg(3200, 2400))));  // more than 64 KiB
  ASSERT_EQ(display_.Messages().size(), 1u);
  EXPECT_EQ(display_.Messages()[0],
            "ファイル \"" + (day / "p.jpg").string() + "\" を作成できません。No space left on device");
  EXPECT_EQ(ReadFileBytes((day / "p.jpg").string()), small);
  EXPECT_EQ(ReadFileBytes((day / "SamNail/p.jpg").string()), smallQuarter);
  EXPECT_EQ(Tree(day),
            (std::vector<std::string>{"SamNail/", "SamNail/p.jpg", "SamNail2/", "SamNail2/p.jpg", "p.jpg"}));
}

TEST_F(PictureTransferTest, ConcurrentUploadsToOneDayFolderAllStore) {
  const std::string picture = Base64Of(MakeJpeg(801, 601));
  constexpr int kUploads = 8;
  bool outcomes[kUploads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      outcomes[i] = Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p)" + std::to_string(i) +
                           R"(.jpg","DECUBITUS_PICTURE":)" + picture);
    });
  for (auto& thread : threads) thread.join();
  for (bool outcome : outcomes) EXPECT_TRUE(outcome);
  EXPECT_EQ(Tree(Pictures() / "ID00000005/RS201803/29").size(), 2u + 3u * kUploads);
  EXPECT_TRUE(display_.Messages().empty());
}

TEST_F(PictureTransferTest, ConcurrentUploadsOfOneFileEachStoreOrAreToldTheFileIsBusy) {
  const auto jpeg = MakeJpeg(801, 601);
  const std::string picture = Base64Of(jpeg);
  constexpr int kUploads = 4;
  bool outcomes[kUploads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      outcomes[i] = Upload(
          R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" + picture);
    });
  for (auto& thread : threads) thread.join();
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  int stored = 0;
  for (bool outcome : outcomes) stored += outcome;
  EXPECT_GE(stored, 1);
  EXPECT_EQ(int(display_.Messages().size()), kUploads - stored);
  for (auto& message : display_.Messages())
    EXPECT_TRUE(message.ends_with("を作成できません。Device or resource busy")) << message;
  EXPECT_EQ(ReadFileBytes((day / "p.jpg").string()), jpeg);
  EXPECT_EQ(SizeOf(day / "SamNail2/p.jpg"), std::make_tuple(400, 300));
  EXPECT_EQ(Tree(day).size(), 5u);
}

}  // namespace
