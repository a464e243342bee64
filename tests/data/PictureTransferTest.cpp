// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "data/DataModule_PG.h"
#include "data/PictureStore.h"
#include "imaging/ReducedCopies.h"
#include "rtl/Exception.h"
#include "rtl/FileWriting.h"
#include "rtl/Folders.h"
#include "tests/data/PictureTransfer.h"
#include "tests/support/ImmutableFile.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/KillAtSyscall.h"
#include "tests/support/NoExchange.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/RecordingDisplay.h"

namespace data_tests {
namespace {

using events::DisplayLabel;
using testing_support::EncodeBase64;
using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;
using LabelWrite = testing_support::RecordingDisplay::LabelWrite;

std::string TwoDigits(int number) {
  std::string text = std::to_string(number);
  if (text.size() < 2) text.insert(text.begin(), '0');
  return text;
}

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
    EmptyPictures();
    display_.Clear();
    EXPECT_TRUE(Upload(R"("PATIENT_ID":)" + c.value +
                       R"(,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" + picture));
    EXPECT_TRUE(fs::exists(Pictures() / c.folder / "RS201803/29/p.jpg"));
    EXPECT_EQ(display_.LabelWrites().at(5), (LabelWrite{DisplayLabel::PatientID, c.label}));
  }
}

TEST_F(PictureTransferTest, StudyDatesNameTheMonthAndDayFolders) {
  struct Case {
    std::string date;
    std::string folder;
  };
  const Case cases[] = {
      {"2018/03/29", "RS201803/29"}, {"2018/3/9 8:05", "RS201803/09"},
      {"18/3/29", "RS201803/29"},     // a two-digit year is the one within fifty years of today
      {"0018/12/01", "RS001812/01"},  // the year has four digits in the name, however small it is
      {"987/1/2", "RS098701/02"},
  };
  const std::string picture = Base64Of(MakeJpeg(8, 8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EmptyPictures();
    EXPECT_TRUE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":")" + c.date +
                       R"(","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" + picture));
    EXPECT_TRUE(fs::exists(Pictures() / "ID00000005" / c.folder / "p.jpg"));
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
  EXPECT_TRUE(fs::is_empty(Pictures()));
}

// The picture is decoded before any folder is made: bytes that are no whole picture leave nothing behind.
TEST_F(PictureTransferTest, PicturesThatCannotBeDecodedGiveNGAndAMessageAndMakeNoFolder) {
  const auto jpeg = MakeJpeg(801, 601);
  const auto markers = testing_support::ReadJpegMarkers(jpeg);
  std::size_t headerLength = 0;  // up to the end of the SOS segment
  for (auto& marker : markers) headerLength += 2 + (marker.code == 0xD8 ? 0 : marker.payload.size() + 2);
  const auto cut = [&](std::size_t length) {
    return std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(length));
  };
  const std::string cutShort = "JPEG エラー #" + std::to_string(JWRN_JPEG_EOF);
  // A few hundred bytes whose progressive decoding would need about 800 MB: over what a decoding may take.
  const auto huge =
      testing_support::DeclaringSize(MakeJpeg(16, 16, testing_support::JpegKind::Progressive), 11585, 11585);
  struct Case {
    std::string picturePair;
    std::string message;
  };
  const Case cases[] = {
      {R"(,"DECUBITUS_PICTURE":)" + Base64Of({'G', 'I', 'F', '8', '9', 'a'}), "JPEG エラー #53"},
      {R"(,"DECUBITUS_PICTURE":)" + Base64Of({0xFF, 0xD8, 0xFF, 0xD9}), "JPEG エラー #51"},
      {R"(,"DECUBITUS_PICTURE":"")", "JPEG エラー #42"},
      {"", "JPEG エラー #42"},                                               // no picture at all
      {R"(,"DECUBITUS_PICTURE":"!*=")", "JPEG エラー #42"},                  // nothing of the alphabet
      {R"(,"DECUBITUS_PICTURE":)" + Base64Of(cut(headerLength)), cutShort},  // right after the scan header
      {R"(,"DECUBITUS_PICTURE":)" + Base64Of(cut(jpeg.size() / 10)), cutShort},  // its first tenth
      {R"(,"DECUBITUS_PICTURE":)" + Base64Of(huge), "JPEG エラー #" + std::to_string(JERR_OUT_OF_MEMORY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EmptyPictures();
    display_.Clear();
    EXPECT_FALSE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg")" + c.picturePair));
    EXPECT_TRUE(fs::is_empty(Pictures()));
    EXPECT_EQ(display_.Messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(display_.Pictures().empty());
  }
}

TEST_F(PictureTransferTest, TinyPicturesAreStored) {
  struct Case {
    std::vector<std::uint8_t> jpeg;
    std::tuple<int, int> quarter, half;
  };
  const Case cases[] = {
      {MakeJpeg(3, 3), {0, 0}, {1, 1}},
      {MakeJpeg(1, 1), {0, 0}, {0, 0}},
      {MakeJpeg(7, 2), {1, 0}, {3, 1}},
  };
  for (const Case& c : cases) {
    EmptyPictures();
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

// Names that lead elsewhere, hold control characters (which would reach the operator's terminal and file
// listings) or take the form of the store's own temporary or lock files.
TEST_F(PictureTransferTest, NamesThatAreNotPlainAreRefusedWithNothingMade) {
  const std::string picture = Base64Of(MakeJpeg(8, 8));
  for (std::string name :
       {R"(..\\x.jpg)", "../x.jpg", "a/b.jpg", "c:d.jpg", "..", "a\\u0000b.jpg", "/abs.jpg",
        "c\\r\\n\\u001b[31m.jpg", "tab\\t.jpg", "\\u001f.jpg", "del\\u007f.jpg", ".upload-Ab12Z9",
        ".upload-lock-0123456789abcdef", ".upload-backup-0123456789abcdef"}) {
    SCOPED_TRACE(name);
    display_.Clear();
    EXPECT_FALSE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":")" + name +
                        R"(","DECUBITUS_PICTURE":)" + picture));
    EXPECT_TRUE(fs::is_empty(Pictures()));
    EXPECT_TRUE(display_.Messages().empty());
    EXPECT_TRUE(display_.Pictures().empty());
  }
  EXPECT_TRUE(fs::is_empty(Pictures()));

  // Names close to those are plain.
  for (std::string name :
       {".upload-Ab12Z9.jpg", ".upload-1", ".upload-lock-0123456789ABCDEF", "写真.jpg", "..jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":")" + name +
                       R"(","DECUBITUS_PICTURE":)" + picture));
  }
  EXPECT_EQ(Tree(Pictures() / "ID00000005/RS201803/29/SamNail2").size(), 5u);
}

// Without a name the three files would be the day folder and its two copy folders: refused before any folder
// is made, like the names that are not plain, with the reason in the upload's record.
TEST_F(PictureTransferTest, AnEmptyOrMissingFileNameIsRefusedWithNothingMade) {
  const std::string picture = R"("DECUBITUS_PICTURE":)" + Base64Of(MakeJpeg(8, 8));
  struct Case {
    std::string fileNamePair;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", data::kNoFileName},
      {R"("FILE_NAME":"",)", data::kNoFileName},
      {R"("FILE_NAME":[],)", data::kNoFileName},  // an array's text is empty
      {R"("FILE_NAME":"..",)", data::kFileNameNotPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileNamePair);
    display_.Clear();
    events::Upload filed;
    EXPECT_FALSE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29",)" + c.fileNamePair + picture, filed));
    EXPECT_EQ(filed.reason, c.reason);
    EXPECT_TRUE(fs::is_empty(Pictures()));
    EXPECT_TRUE(display_.Messages().empty());
    EXPECT_TRUE(display_.Pictures().empty());
  }
}

// A photograph damaged on its way (cut short, garbled, a header that does not fit its data): refused with
// the JPEG message to the operator and the same short reason in the upload's record, before anything is
// made; an earlier photograph of the name keeps its files byte for byte.
TEST_F(PictureTransferTest, DamagedPhotographsAreRefusedAndTheEarlierSetStays) {
  const std::string earlierSet = R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg",)";
  ASSERT_TRUE(Upload(earlierSet + R"("DECUBITUS_PICTURE":)" + Base64Of(testing_support::Photo1200x900())));
  const auto before = Tree(Pictures());
  const fs::path photograph = Pictures() / "ID00000005/RS201803/29/p.jpg";
  const auto earlierBytes = ReadFileBytes(photograph.string());
  const auto earlierHalf = ReadFileBytes((photograph.parent_path() / "SamNail2/p.jpg").string());
  for (const auto& damaged : testing_support::DamagedPhotos()) {
    SCOPED_TRACE(damaged.what);
    const std::string message = "JPEG エラー #" + std::to_string(damaged.code);
    for (const char* patient : {"5", "6"}) {  // a name with an earlier set, and a new patient
      display_.Clear();
      events::Upload filed;
      EXPECT_FALSE(Upload(R"("PATIENT_ID":)" + std::string(patient) +
                              R"(,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg",)" +
                              R"("DECUBITUS_PICTURE":)" + Base64Of(damaged.bytes),
                          filed));
      EXPECT_EQ(filed.reason, message);
      EXPECT_EQ(display_.Messages(), std::vector<std::string>{message});
      EXPECT_TRUE(display_.Pictures().empty());
    }
    EXPECT_EQ(Tree(Pictures()), before);
  }
  EXPECT_EQ(ReadFileBytes(photograph.string()), earlierBytes);
  EXPECT_EQ(ReadFileBytes((photograph.parent_path() / "SamNail2/p.jpg").string()), earlierHalf);
}

// Bytes that hold no pixel (between header segments, an unknown segment, after the end) do not make a
// photograph damaged: it is filed byte for byte as sent.
TEST_F(PictureTransferTest, OdditiesThatHoldNoPixelAreFiledAsSent) {
  for (const auto& odd : testing_support::HarmlessOddPhotos()) {
    SCOPED_TRACE(odd.what);
    EmptyPictures();
    events::Upload filed;
    EXPECT_TRUE(
        Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" +
                   Base64Of(odd.bytes),
               filed));
    EXPECT_EQ(filed.reason, "");
    const fs::path day = Pictures() / "ID00000005/RS201803/29";
    EXPECT_EQ(ReadFileBytes((day / "p.jpg").string()), odd.bytes);
    EXPECT_EQ(SizeOf(day / "SamNail/p.jpg"), std::make_tuple(300, 225));
    EXPECT_EQ(SizeOf(day / "SamNail2/p.jpg"), std::make_tuple(600, 450));
  }
  EXPECT_TRUE(display_.Messages().empty());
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

// The picture root is the administrator's: an upload makes the folders below it, never the root itself. While
// it is missing (or something else has its name), uploads fail as a folder that cannot be made does, and
// leave nothing.
TEST_F(PictureTransferTest, AnUploadNeverMakesThePictureRoot) {
  const std::string picture = Base64Of(MakeJpeg(8, 8));
  const std::string upload =
      R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" + picture;
  const std::string root = "保存先 \"" + Pictures().string() + "\" ";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string message;
    data::PictureRoot::State state;
  };
  const Case cases[] = {
      {"deleted", [&] { fs::remove_all(Pictures()); },
       root + "が見つかりません (管理者が作成します)。No such file or directory",
       data::PictureRoot::State::Missing},
      {"a file in its place", [&] { std::ofstream(Pictures().string()) << "not a folder"; },
       root + "はフォルダではありません。Not a directory", data::PictureRoot::State::NotAFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Pictures());
    c.make();
    const auto before = Tree(root_.Path());
    try {
      Upload(upload);
      FAIL() << "stored";
    } catch (const rtl::EInOutError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(module_->Pictures().Check().state, c.state);
    EXPECT_EQ(Tree(root_.Path()), before);
    EXPECT_TRUE(display_.Messages().empty());
  }

  // Made again by the administrator: uploads are filed again.
  fs::remove_all(Pictures());
  fs::create_directory(Pictures());
  EXPECT_TRUE(Upload(upload));
  EXPECT_EQ(module_->Pictures().Check().state, data::PictureRoot::State::Ready);
}

// A file system mounted over the root after start-up, or the one the root was on at start-up taken away
// (umount -l of a share): the folder under the name is not the store, and nothing is filed in it until the
// root is on its file system again.
TEST_F(PictureTransferTest, ThePictureRootMustStayOnTheFileSystemItWasOnAtStartUp) {
  const std::string picture = Base64Of(MakeJpeg(8, 8));
  const auto upload = [&](const std::string& name) {
    return Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":")" + name +
                  R"(","DECUBITUS_PICTURE":)" + picture);
  };
  const std::string otherFileSystem =
      "保存先 \"" + Pictures().string() +
      "\" は起動時と別のファイルシステムに変わりました (マウントが外れたか、別にマウントされました)。"
      "正しくマウントした後、サービスを再起動してください";
  const auto refused = [&](const std::string& name) {
    try {
      upload(name);
      ADD_FAILURE() << "stored " << name;
    } catch (const rtl::EInOutError& error) {
      EXPECT_EQ(std::string(error.what()), otherFileSystem);
    }
    EXPECT_EQ(module_->Pictures().Check().state, data::PictureRoot::State::OtherFileSystem);
  };
  ASSERT_TRUE(upload("bare.jpg"));
  const auto bare = Tree(Pictures());
  {
    testing_support::PrivateTmpfs mounted(Pictures(), "size=1m");
    if (!mounted.mounted()) GTEST_SKIP() << mounted.reason();
    refused("over.jpg");
    EXPECT_TRUE(fs::is_empty(Pictures()));
  }
  // Taken away again: the root is back on its own file system, as it was.
  EXPECT_EQ(Tree(Pictures()), bare);
  EXPECT_TRUE(upload("bare2.jpg"));

  // Started with a file system mounted there, which is then taken away lazily, as by umount -l.
  {
    testing_support::PrivateTmpfs mounted(Pictures(), "size=1m");
    ASSERT_TRUE(mounted.mounted()) << mounted.reason();
    ConfigureAgain();
    EXPECT_TRUE(upload("mounted.jpg"));
  }
  const auto bareBefore = Tree(Pictures());
  refused("bare3.jpg");
  EXPECT_EQ(Tree(Pictures()), bareBefore);
  EXPECT_FALSE(fs::exists(Pictures() / "ID00000005/RS201803/29/mounted.jpg"));
  EXPECT_TRUE(display_.Messages().empty());
}

// RequireMount: filing only while a file system is mounted at the root. One mounted after start-up (the
// service began before the share was there) is the root's from then on.
TEST_F(PictureTransferTest, RequireMountFilesOnlyOnAFileSystemMountedAtTheRoot) {
  const std::string upload =
      R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" +
      Base64Of(MakeJpeg(8, 8));
  for (const char* value : {"yes", "Yes", "1", "TRUE", "maybe"}) {
    SCOPED_TRACE(value);
    ConfigureAgain(value);
    try {
      Upload(upload);
      FAIL() << "stored";
    } catch (const rtl::EInOutError& error) {
      EXPECT_EQ(std::string(error.what()),
                "保存先 \"" + Pictures().string() +
                    "\" はマウントポイントではありません ([Picture] RequireMount=yes)");
    }
    EXPECT_EQ(module_->Pictures().Check().state, data::PictureRoot::State::NotMounted);
    EXPECT_TRUE(fs::is_empty(Pictures()));
  }
  // A value that is neither yes nor no is told, and taken the safe way.
  ConfigureAgain("maybe");
  EXPECT_EQ(display_.Messages(),
            std::vector<std::string>{
                "[Picture] RequireMount=maybe は yes でも no でもありません。yes とみなします"});
  for (const char* value : {"", "no", "No", "0", "off"}) {
    ConfigureAgain(value);
    EXPECT_EQ(module_->Pictures().Check().state, data::PictureRoot::State::Ready) << value;
    EXPECT_TRUE(display_.Messages().empty());
  }

  ConfigureAgain("yes");
  testing_support::PrivateTmpfs mounted(Pictures(), "size=1m");
  if (!mounted.mounted()) GTEST_SKIP() << mounted.reason();
  EXPECT_TRUE(Upload(upload));
  EXPECT_TRUE(fs::exists(Pictures() / "ID00000005/RS201803/29/p.jpg"));
}

// An empty OutputPath files under the file system's root, which is the picture root then.
TEST_F(PictureTransferTest, AnEmptyOutputPathHasTheFileSystemsRootAsItsRoot) {
  data::T_DataModule_PG module(display_);
  module.Configure(data::Settings{});
  EXPECT_EQ(module.Pictures().Path(), "/");
  EXPECT_EQ(module.Pictures().Check().state, data::PictureRoot::State::Ready);
  EXPECT_EQ(data::DayFolderPath(module.OutputPath(), 5, {2018, 3, 29}), "/ID00000005/RS201803/29");
}

TEST_F(PictureTransferTest, AMissingCopyFolderShowsAsTheFileThatCannotBeCreated) {
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  fs::create_directories(day);
  std::ofstream((day / "SamNail2").string()) << "a file in the way";
  EXPECT_FALSE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" +
                      Base64Of(MakeJpeg(8, 8))));
  EXPECT_EQ(display_.Messages(), std::vector<std::string>{"ファイル \"" + (day / "SamNail2/p.jpg").string() +
                                                          "\" を作成できません。Not a directory"});
  // Neither is the photograph nor its quarter copy stored without the other.
  EXPECT_EQ(Tree(day), (std::vector<std::string>{"SamNail/", "SamNail2"}));
}

// Where an upload can fail once the picture is decoded, with the file concerned (0 the photograph, 1 its
// quarter copy, 2 its half copy).
enum class FailurePoint { NotAPicture, NoRoomFor, CannotReplace };
struct FailureCase {
  std::string what;
  FailurePoint point;
  int file;
  std::string fileName;  // a.jpg has an earlier set; b.jpg is new
};

// Whether the file system under the store can exchange two files in one step.
enum class Sharing { Exchange, NoExchange };

class PictureStoreFailures : public PictureTransferTest {
 protected:
  fs::path Day() const { return Pictures() / "ID00000005/RS201803/29"; }
  fs::path FileOfSet(const std::string& name, int file) const {
    return Day() / (file == 0 ? "" : file == 1 ? "SamNail" : "SamNail2") / name;
  }
  bool UploadAs(const std::string& name, const std::vector<std::uint8_t>& jpeg) {
    return Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":")" + name +
                  R"(","DECUBITUS_PICTURE":)" + Base64Of(jpeg));
  }
  bool UploadAs(const std::string& name, const std::vector<std::uint8_t>& jpeg, events::Upload& filed) {
    return Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":")" + name +
                      R"(","DECUBITUS_PICTURE":)" + Base64Of(jpeg),
                  filed);
  }
  // Runs the failing upload and checks that it answers NG with `message` to the operator and `reason` in
  // the upload's record, and leaves every file as it was. Without an exchange, it runs in a child process
  // whose file systems cannot exchange two files, as NFS and SMB cannot.
  void ExpectFailureLeavesAllAsItWas(const std::string& name, const std::vector<std::uint8_t>& jpeg,
                                     const std::string& message, const std::string& reason,
                                     Sharing sharing = Sharing::Exchange) {
    const auto before = Contents();
    display_.Clear();
    events::Upload filed;
    if (sharing == Sharing::Exchange) {
      EXPECT_FALSE(UploadAs(name, jpeg, filed));
      EXPECT_EQ(display_.Messages(), std::vector<std::string>{message});
      EXPECT_EQ(filed.reason, reason);
    } else {
      const int outcome = testing_support::RunWithoutExchange([&] {
        if (UploadAs(name, jpeg, filed)) return 1;
        if (display_.Messages() != std::vector<std::string>{message}) return 2;
        return filed.reason == reason ? 0 : 3;
      });
      EXPECT_EQ(outcome, 0) << "1: stored, 2: another message, 3: another reason, 111: no filter";
    }
    EXPECT_EQ(Contents(), before);
  }
  static std::string CannotCreate(const fs::path& path, const std::string& reason) {
    return "ファイル \"" + path.string() + "\" を作成できません。" + reason;
  }

  const std::vector<std::uint8_t> earlier_ = MakeJpeg(64, 48);
  const std::vector<std::uint8_t> later_ = MakeJpeg(1200, 900);
};

// A full disk at each of the three files: the upload fails before any file is replaced, and the temporary
// files it wrote are gone. The file system is a tmpfs just large enough for the files before the failing one.
TEST_F(PictureStoreFailures, NoRoomAtAnyFileLeavesTheEarlierSetAsItWas) {
  fs::create_directories(Pictures());
  testing_support::PrivateTmpfs tmpfs(Pictures(), "size=8m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.reason();
  ConfigureAgain();

  const auto copies = imaging::MakeReducedCopies(later_, 306, 212);
  const std::size_t sizes[3] = {later_.size(), copies.quarter.bytes().size(), copies.half.bytes().size()};
  const auto pages = [](std::size_t bytes) { return (bytes + 4095) / 4096; };

  const FailureCase cases[] = {
      {"not a picture", FailurePoint::NotAPicture, 0, "a.jpg"},
      {"no room for the photograph", FailurePoint::NoRoomFor, 0, "a.jpg"},
      {"no room for the quarter copy", FailurePoint::NoRoomFor, 1, "a.jpg"},
      {"no room for the half copy", FailurePoint::NoRoomFor, 2, "a.jpg"},
      {"new name, no room for the quarter copy", FailurePoint::NoRoomFor, 1, "b.jpg"},
      {"new name, no room for the half copy", FailurePoint::NoRoomFor, 2, "b.jpg"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& entry : fs::directory_iterator(Pictures())) fs::remove_all(entry.path());
    ASSERT_TRUE(UploadAs("a.jpg", earlier_));

    if (c.point == FailurePoint::NotAPicture) {
      ExpectFailureLeavesAllAsItWas(c.fileName, {'G', 'I', 'F', '8', '9', 'a'}, "JPEG エラー #53",
                                    "JPEG エラー #53");
      continue;
    }
    // Room for the files before the failing one and one page less than the failing one needs.
    std::size_t room = 0;
    for (int file = 0; file <= c.file; ++file) room += pages(sizes[file]);
    room -= 1;
    struct statvfs space {};
    ASSERT_EQ(::statvfs(Pictures().c_str(), &space), 0);
    ASSERT_EQ(space.f_bsize, 4096u);
    ASSERT_GT(space.f_bavail, room);
    testing_support::WriteFileBytes((Pictures() / "filler").string(),
                                    std::vector<std::uint8_t>((space.f_bavail - room) * 4096, 0));
    ASSERT_EQ(::statvfs(Pictures().c_str(), &space), 0);
    ASSERT_EQ(space.f_bavail, room);

    ExpectFailureLeavesAllAsItWas(c.fileName, later_,
                                  CannotCreate(FileOfSet(c.fileName, c.file), "No space left on device"),
                                  "ファイルを作成できません。No space left on device");
  }

  // With room again, the later picture replaces the earlier one.
  fs::remove(Pictures() / "filler");
  display_.Clear();
  EXPECT_TRUE(UploadAs("a.jpg", later_));
  EXPECT_EQ(ReadFileBytes(FileOfSet("a.jpg", 0).string()), later_);
  EXPECT_EQ(ReadFileBytes(FileOfSet("a.jpg", 2).string()),
            std::vector<std::uint8_t>(copies.half.bytes().begin(), copies.half.bytes().end()));
  EXPECT_TRUE(display_.Messages().empty());
}

// A file that cannot be replaced when the three are put in place: those put in place before it are put back,
// also where the file system cannot exchange two files and the earlier files wait at backup names. An
// immutable file makes the replacing fail for real.
TEST_F(PictureStoreFailures, AFileThatCannotBeReplacedPutsTheEarlierSetBack) {
  const FailureCase cases[] = {
      {"the photograph cannot be replaced", FailurePoint::CannotReplace, 0, "a.jpg"},
      {"the quarter copy cannot be replaced", FailurePoint::CannotReplace, 1, "a.jpg"},
      {"the half copy cannot be replaced", FailurePoint::CannotReplace, 2, "a.jpg"},
      // Only a half copy of that name is there: the new photograph and quarter copy are taken away again.
      {"new name, the half copy cannot be replaced", FailurePoint::CannotReplace, 2, "b.jpg"},
  };
  for (const Sharing sharing : {Sharing::Exchange, Sharing::NoExchange}) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(c.what + (sharing == Sharing::Exchange ? "" : ", without exchange"));
      EmptyPictures();
      ASSERT_TRUE(UploadAs("a.jpg", earlier_));
      if (c.fileName != "a.jpg") fs::copy_file(FileOfSet("a.jpg", c.file), FileOfSet(c.fileName, c.file));
      testing_support::ImmutableFile locked(FileOfSet(c.fileName, c.file));
      if (!locked.made()) GTEST_SKIP() << locked.reason();

      ExpectFailureLeavesAllAsItWas(c.fileName, later_,
                                    CannotCreate(FileOfSet(c.fileName, c.file), "Operation not permitted"),
                                    "ファイルを作成できません。Operation not permitted", sharing);
    }
  }
}

// Without an exchange, a server killed at each step of putting the set in place, and after it (all in
// place, the backups not yet removed): the upload was never answered, and putting back the backups it left
// (as the store check does) gives the earlier set byte for byte. A later upload of the name that is stored
// leaves no backup behind.
TEST_F(PictureStoreFailures, AKilledUploadWithoutExchangeLeavesBackupsThatGiveTheEarlierSetBack) {
  struct Case {
    std::string moment;
    long call;
    int nth;
    std::size_t backups;
  };
  // The renames: first a try to put back a backup of each of the three (none there), then for each file,
  // the half copy first and the photograph last, the earlier file to its backup and the new one in place.
  const Case cases[] = {
      {"before the first file is moved aside", SYS_renameat, 4, 0},
      {"the half copy moved aside, the new one not yet in place", SYS_renameat, 5, 1},
      {"the half copy replaced", SYS_renameat, 6, 1},
      {"the quarter copy moved aside", SYS_renameat, 7, 2},
      {"the quarter copy replaced", SYS_renameat, 8, 2},
      {"the photograph moved aside", SYS_renameat, 9, 3},
      {"all in place, at the folders' flush", SYS_fsync, 4, 3},
      {"all in place and flushed, at the first backup's removal", SYS_unlinkat, 1, 3},
  };
  const auto backups = [&] {
    std::size_t count = 0;
    for (auto& entry : fs::recursive_directory_iterator(Pictures()))
      count += rtl::IsBackupFileName(entry.path().filename().string());
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    EmptyPictures();
    ASSERT_TRUE(UploadAs("a.jpg", earlier_));
    const auto before = Contents();

    const std::string notKilled = testing_support::RunKilledAtSyscall(c.call, c.nth, [&] {
      if (testing_support::ForbidExchange()) UploadAs("a.jpg", later_);
    });
    ASSERT_EQ(notKilled, "");
    EXPECT_EQ(backups(), c.backups);

    for (const char* folder : {"", "SamNail", "SamNail2"}) {
      const rtl::OpenFolder open = rtl::OpenFolder::Open((Day() / folder).string());
      rtl::RestoreBackup(open, "a.jpg", rtl::kPrivateModes.file);
      rtl::RemoveStaleTemporaryFiles(open);
    }
    EXPECT_EQ(Contents(), before);
  }

  // Backups left by a killed writer, and the next upload of the name, which is stored: the new set, and no
  // backup that a store check could later take for the earlier set.
  ASSERT_EQ(testing_support::RunKilledAtSyscall(SYS_fsync, 4,
                                                [&] {
                                                  if (testing_support::ForbidExchange())
                                                    UploadAs("a.jpg", later_);
                                                }),
            "");
  ASSERT_EQ(backups(), 3u);
  const auto third = MakeJpeg(33, 17);
  EXPECT_TRUE(UploadAs("a.jpg", third));
  EXPECT_EQ(backups(), 0u);
  EXPECT_EQ(ReadFileBytes(FileOfSet("a.jpg", 0).string()), third);
  EXPECT_EQ(SizeOf(FileOfSet("a.jpg", 2)), std::make_tuple(16, 8));
}

// A server killed while it files a photograph, at each moment where the files change: while it writes each
// temporary file (at the file's flush), and at each of the three swaps. Until the swaps nothing changes; a
// crash between the swaps leaves the later copies new, but never the photograph replaced without its copies.
// Whatever the moment, a process started afterwards removes the leftovers at its first upload there.
TEST_F(PictureStoreFailures,
       AKilledUploadKeepsTheEarlierPhotographAndItsLeftoversGoWithAProcessStartedAfter) {
  const auto copies = imaging::MakeReducedCopies(later_, 306, 212);
  const std::vector<std::uint8_t> laterFiles[3] = {
      later_,
      {copies.quarter.bytes().begin(), copies.quarter.bytes().end()},
      {copies.half.bytes().begin(), copies.half.bytes().end()}};
  struct Case {
    std::string moment;
    long call;
    int nth;
    bool newFiles[3];  // photograph, quarter copy, half copy
    std::size_t leftovers;
  };
  const Case cases[] = {
      {"writing the photograph", SYS_fsync, 1, {false, false, false}, 1},
      {"writing the quarter copy", SYS_fsync, 2, {false, false, false}, 2},
      {"writing the half copy", SYS_fsync, 3, {false, false, false}, 3},
      {"at the first swap", SYS_renameat2, 1, {false, false, false}, 3},
      {"between the first and second swap", SYS_renameat2, 2, {false, false, true}, 3},
      {"between the second and third swap", SYS_renameat2, 3, {false, true, true}, 3},
  };
  const auto leftovers = [&] {
    std::size_t count = 0;
    for (auto& entry : fs::recursive_directory_iterator(Pictures()))
      count += rtl::IsWritersOwnFileName(entry.path().filename().string());
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    EmptyPictures();
    ASSERT_TRUE(UploadAs("a.jpg", earlier_));
    std::vector<std::uint8_t> earlierFiles[3];
    for (int file = 0; file < 3; ++file)
      earlierFiles[file] = ReadFileBytes(FileOfSet("a.jpg", file).string());

    const std::string notKilled =
        testing_support::RunKilledAtSyscall(c.call, c.nth, [&] { UploadAs("a.jpg", later_); });
    if (!notKilled.empty() && c.call == SYS_fsync && c.nth == 1) GTEST_SKIP() << notKilled;
    ASSERT_EQ(notKilled, "");
    for (int file = 0; file < 3; ++file)
      EXPECT_EQ(ReadFileBytes(FileOfSet("a.jpg", file).string()),
                c.newFiles[file] ? laterFiles[file] : earlierFiles[file])
          << file;
    // Each file begun leaves its temporary file and its lock file (unlocked: the holder is gone).
    EXPECT_EQ(leftovers(), 2 * c.leftovers);

    // This process has swept the folders at its first upload there: what the killed one left waits for a
    // process started afterwards, which sweeps them at its first upload there (or for the store check).
    EXPECT_TRUE(UploadAs("b.jpg", earlier_));
    EXPECT_EQ(leftovers(), 2 * c.leftovers);
    Restart();
    EXPECT_TRUE(UploadAs("c.jpg", earlier_));
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_EQ(ReadFileBytes(FileOfSet("a.jpg", 0).string()), earlierFiles[0]);
  }
}

// While a photograph is written, its temporary files and the lock files beside them are no more open than the
// stored files will be, under a desktop's umask as under the unit's: an upload killed while it writes the
// half copy leaves all six to look at.
TEST_F(PictureStoreFailures, TemporaryAndLockFilesAreAsPrivateAsTheStoredFiles) {
  struct Case {
    mode_t umask;
    std::string groupWritable;
    mode_t file, folder;
  };
  const Case cases[] = {{022, "no", 0640, 0750}, {027, "no", 0640, 0750}, {022, "yes", 0660, 0770}};
  const mode_t umaskBefore = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " GroupWritable=" + c.groupWritable);
    ::umask(c.umask);
    ConfigureAgain("", c.groupWritable);
    EmptyPictures();
    const std::string notKilled =
        testing_support::RunKilledAtSyscall(SYS_fsync, 3, [&] { UploadAs("a.jpg", later_); });
    ASSERT_EQ(notKilled, "");
    std::size_t leftovers = 0;
    for (auto& entry : fs::recursive_directory_iterator(Pictures())) {
      struct stat status {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
      const bool own = rtl::IsWritersOwnFileName(entry.path().filename().string());
      leftovers += own;
      EXPECT_TRUE(own || entry.is_directory()) << entry.path();
      EXPECT_EQ(status.st_mode & 07777, entry.is_directory() ? c.folder : c.file) << entry.path();
    }
    EXPECT_EQ(leftovers, 6u);
  }
  ::umask(umaskBefore);
}

}  // namespace
}  // namespace data_tests
