#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "data/StoreCheck.h"
#include "imaging/ReducedCopies.h"
#include "rtl/FileWriting.h"
#include "tests/data/PictureTransfer.h"

namespace data_tests {
namespace {

using data::StoreProblem;
using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

// What the check told, in order.
struct Told {
  StoreProblem problem;
  std::string path;
  std::string detail;
  bool repaired;
  bool operator==(const Told&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Told& told) {
  return out << data::StoreProblemName(told.problem) << " " << told.path << " (" << told.detail << ")"
             << (told.repaired ? " repaired" : "");
}

class RecordedReport : public data::StoreCheckReport {
 public:
  void Problem(StoreProblem problem, const std::string& path, const std::string& detail,
               bool repaired) override {
    told.push_back({problem, path, detail, repaired});
  }
  void Progress(const data::StoreCheckSummary& sofar) override { progress.push_back(sofar.photographs); }

  std::vector<Told> told;
  std::vector<std::uint64_t> progress;
};

std::vector<std::uint8_t> BytesOf(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// A store made by uploads through the data module, then damaged by hand as crashes, lost copies and stray
// files leave it.
class StoreCheckTest : public PictureTransferTest {
 protected:
  static constexpr const char* kDay = "ID00000005/RS201803/29";

  fs::path Day() const { return Pictures() / kDay; }
  void Filed(const std::string& name, const std::vector<std::uint8_t>& jpeg,
             const std::string& day = "2018/03/29") {
    ASSERT_TRUE(Upload(R"("PATIENT_ID":5,"STUDY_DATE":")" + day + R"(","FILE_NAME":")" + name +
                       R"(","DECUBITUS_PICTURE":)" + Base64Of(jpeg)));
  }
  std::vector<Told> Check(bool repair, data::StoreCheckSummary* summary = nullptr) {
    RecordedReport report;
    const auto result = data::CheckStore(Pictures().string(), rtl::kPrivateModes, repair, report);
    if (summary) *summary = result;
    return report.told;
  }
  // The photograph `name` of the day and the copies an upload makes of it.
  void ExpectWholeSet(const std::string& name) {
    SCOPED_TRACE(name);
    const auto photograph = ReadFileBytes((Day() / name).string());
    const auto copies = imaging::MakeReducedCopies(photograph, 0, 0);
    EXPECT_EQ(ReadFileBytes((Day() / "SamNail" / name).string()), BytesOf(copies.quarter.bytes()));
    EXPECT_EQ(ReadFileBytes((Day() / "SamNail2" / name).string()), BytesOf(copies.half.bytes()));
  }
};

// A store with each kind of damage a crash or a lost file leaves: checked (nothing changes), repaired, and
// checked again (only what cannot be mended is left).
TEST_F(StoreCheckTest, CheckThenRepairThenCheckAgain) {
  const auto photo = testing_support::Photo1200x900();
  const auto other = MakeJpeg(1200, 900);  // another picture of the same size
  Filed("good.jpg", photo);
  Filed("tiny.jpg", MakeJpeg(3, 3));  // an empty quarter copy, as uploads make it
  // New copies beside the earlier photograph: an upload that ended between its swaps.
  Filed("mixed.jpg", other);
  const auto laterCopies = imaging::MakeReducedCopies(photo, 0, 0);
  WriteFileBytes((Day() / "SamNail/mixed.jpg").string(), laterCopies.quarter.bytes());
  WriteFileBytes((Day() / "SamNail2/mixed.jpg").string(), laterCopies.half.bytes());
  Filed("missing.jpg", photo);
  fs::remove(Day() / "SamNail/missing.jpg");
  Filed("small.jpg", photo);
  WriteFileBytes((Day() / "SamNail2/small.jpg").string(), MakeJpeg(300, 225));
  Filed("broken.jpg", photo);
  WriteFileBytes((Day() / "SamNail2/broken.jpg").string(),
                 testing_support::CutWithEndMarker(laterCopies.half.bytes(), 900));
  Filed("damaged.jpg", photo);
  WriteFileBytes((Day() / "damaged.jpg").string(), testing_support::DamagedPhotos().front().bytes);
  // Copies without their photograph: an upload of a new name that ended between its swaps.
  WriteFileBytes((Day() / "SamNail/orphan.jpg").string(), laterCopies.quarter.bytes());
  // Files of a writer that died: a temporary file and a lock file nobody holds.
  WriteFileBytes((Day() / ".upload-Ab12Z9").string(), std::vector<std::uint8_t>(100, 1));
  WriteFileBytes((Day() / "SamNail2/.upload-lock-0123456789abcdef").string(), {});
  for (const char* leftover : {".upload-Ab12Z9", "SamNail2/.upload-lock-0123456789abcdef"})
    fs::last_write_time(Day() / leftover, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  // A second day whose copies folder is gone.
  Filed("alone.jpg", MakeJpeg(64, 48), "2018/03/30");
  Filed("alone2.jpg", MakeJpeg(64, 48), "2018/03/30");
  fs::remove_all(Pictures() / "ID00000005/RS201803/30/SamNail2");

  const std::string day = kDay;
  const std::string undecodable =
      "JPEG エラー #" + std::to_string(testing_support::DamagedPhotos().front().code);
  const auto expected = [&](bool repair) {
    return std::vector<Told>{
        {StoreProblem::Leftover, day + "/.upload-Ab12Z9", "", repair},
        {StoreProblem::Leftover, day + "/SamNail2/.upload-lock-0123456789abcdef", "", repair},
        {StoreProblem::WrongCopy, day + "/SamNail2/broken.jpg",
         "does not decode: JPEG エラー #" + std::to_string(117), repair},
        {StoreProblem::Undecodable, day + "/damaged.jpg", undecodable, false},
        {StoreProblem::MissingCopy, day + "/SamNail/missing.jpg", "", repair},
        {StoreProblem::WrongCopy, day + "/SamNail/mixed.jpg", "not made from this photograph", repair},
        {StoreProblem::WrongCopy, day + "/SamNail2/mixed.jpg", "not made from this photograph", repair},
        {StoreProblem::WrongCopy, day + "/SamNail2/small.jpg", "300x225, should be 600x450", repair},
        {StoreProblem::CopyWithoutPhotograph, day + "/SamNail/orphan.jpg", "", repair},
        {StoreProblem::MissingCopy, "ID00000005/RS201803/30/SamNail2/alone.jpg", "its folder is missing",
         repair},
        {StoreProblem::MissingCopy, "ID00000005/RS201803/30/SamNail2/alone2.jpg", "its folder is missing",
         repair},
    };
  };

  const auto before = Contents();
  data::StoreCheckSummary summary;
  EXPECT_EQ(Check(false, &summary), expected(false));
  EXPECT_EQ(Contents(), before);  // a check changes nothing
  EXPECT_EQ(summary.photographs, 9u);
  EXPECT_EQ(summary.Problems(), 11u);
  EXPECT_EQ(summary.found[std::size_t(StoreProblem::WrongCopy)], 4u);
  EXPECT_EQ(summary.repaired, 0u);
  EXPECT_FALSE(summary.AllWell());

  EXPECT_EQ(Check(true, &summary), expected(true));
  EXPECT_EQ(summary.repaired, 10u);
  EXPECT_FALSE(summary.AllWell());
  for (const char* name : {"good.jpg", "mixed.jpg", "missing.jpg", "small.jpg", "broken.jpg"})
    ExpectWholeSet(name);
  EXPECT_EQ(ReadFileBytes((Day() / "mixed.jpg").string()), other);  // the photograph is what counts
  EXPECT_EQ(fs::file_size(Day() / "SamNail/tiny.jpg"), 0u);
  EXPECT_FALSE(fs::exists(Day() / "SamNail/orphan.jpg"));
  for (const char* name : {"alone.jpg", "alone2.jpg"})
    EXPECT_EQ(SizeOf(Pictures() / "ID00000005/RS201803/30/SamNail2" / name), std::make_tuple(32, 24));
  for (auto& entry : fs::recursive_directory_iterator(Pictures()))
    EXPECT_FALSE(rtl::IsWritersOwnFileName(entry.path().filename().string())) << entry.path();

  EXPECT_EQ(Check(false, &summary),
            (std::vector<Told>{{StoreProblem::Undecodable, day + "/damaged.jpg", undecodable, false}}));
  EXPECT_EQ(summary.photographs, 9u);
}

// A backup is an earlier file an upload moved aside on a file system that cannot exchange two files, and did
// not put back because it died. The earlier set comes back when it is whole; otherwise the backups stay for
// a person to look at.
TEST_F(StoreCheckTest, BackupsArePutBackWhenTheEarlierSetIsWhole) {
  const auto earlier = testing_support::Photo1200x900();
  const auto later = MakeJpeg(1200, 900);
  const auto laterCopies = imaging::MakeReducedCopies(later, 0, 0);
  const auto backupOf = [](const fs::path& file) {
    return file.parent_path() / rtl::BackupFileNameFor(file.filename().string());
  };
  // a.jpg: died after placing the later half copy and moving the quarter copy aside.
  Filed("a.jpg", earlier);
  const auto earlierA = Contents();
  fs::rename(Day() / "SamNail2/a.jpg", backupOf(Day() / "SamNail2/a.jpg"));
  WriteFileBytes((Day() / "SamNail2/a.jpg").string(), laterCopies.half.bytes());
  fs::rename(Day() / "SamNail/a.jpg", backupOf(Day() / "SamNail/a.jpg"));
  // b.jpg: a photograph moved aside whose quarter copy is gone without a backup: not whole.
  Filed("b.jpg", earlier);
  fs::rename(Day() / "b.jpg", backupOf(Day() / "b.jpg"));
  fs::remove(Day() / "SamNail/b.jpg");
  // A backup whose file's name no file of the day has any more.
  WriteFileBytes(backupOf(Day() / "SamNail2/gone.jpg").string(), laterCopies.half.bytes());

  const std::string day = kDay;
  const std::string backupA1 = day + "/SamNail/" + rtl::BackupFileNameFor("a.jpg");
  const std::string backupA2 = day + "/SamNail2/" + rtl::BackupFileNameFor("a.jpg");
  const std::string backupB = day + "/" + rtl::BackupFileNameFor("b.jpg");
  const std::string gone = day + "/SamNail2/" + rtl::BackupFileNameFor("gone.jpg");
  // A set with backups is judged by them alone.
  EXPECT_EQ(Check(false), (std::vector<Told>{
                              {StoreProblem::Backup, gone, "of a file whose name is gone", false},
                              {StoreProblem::Backup, backupA1, "of " + day + "/SamNail/a.jpg", false},
                              {StoreProblem::Backup, backupA2, "of " + day + "/SamNail2/a.jpg", false},
                              {StoreProblem::Backup, backupB, "of " + day + "/b.jpg", false},
                          }));
  const std::vector<Told> repaired = Check(true);
  EXPECT_EQ(repaired, (std::vector<Told>{
                          {StoreProblem::Backup, gone, "of a file whose name is gone", false},
                          {StoreProblem::Backup, backupA1, "of " + day + "/SamNail/a.jpg", true},
                          {StoreProblem::Backup, backupA2, "of " + day + "/SamNail2/a.jpg", true},
                          {StoreProblem::Backup, backupB,
                           "of " + day + "/b.jpg; not put back: the earlier set is not whole", false},
                      }));
  // a.jpg is its earlier set again, byte for byte.
  for (const char* file : {"a.jpg", "SamNail/a.jpg", "SamNail2/a.jpg"})
    EXPECT_EQ(ReadFileBytes((Day() / file).string()), earlierA.at(day + "/" + file)) << file;
  // b.jpg's backup and the copy it still has wait for a person.
  EXPECT_TRUE(fs::exists(Pictures() / backupB));
  EXPECT_TRUE(fs::exists(Day() / "SamNail2/b.jpg"));
}

// A link in the store is never followed: not to a day folder elsewhere, not through a copy's place, not
// through a copies folder. A repair writes a file in a link's place and nothing where it points.
TEST_F(StoreCheckTest, LinksAreNotFollowed) {
  const testing_support::ScratchFolder outside("store-check-outside");
  const auto photo = MakeJpeg(64, 48);
  WriteFileBytes((outside / "photo.jpg").string(), photo);
  fs::create_directories(outside / "29/SamNail");
  Filed("a.jpg", photo);
  Filed("b.jpg", photo);
  fs::create_directory_symlink(outside / "29", Pictures() / "ID00000005/RS201803/30");
  fs::remove(Day() / "SamNail/a.jpg");
  fs::create_symlink(outside / "photo.jpg", Day() / "SamNail/a.jpg");
  fs::create_symlink(outside / "photo.jpg", Day() / "c.jpg");
  fs::create_directories(Pictures() / "ID00000006/RS201803/29");
  WriteFileBytes((Pictures() / "ID00000006/RS201803/29/d.jpg").string(), photo);
  fs::create_directory_symlink(outside / "29/SamNail", Pictures() / "ID00000006/RS201803/29/SamNail");

  const std::string day = kDay;
  const auto expected = [&](bool repair) {
    return std::vector<Told>{
        {StoreProblem::NotFollowed, day + "/c.jpg", "", false},
        {StoreProblem::WrongCopy, day + "/SamNail/a.jpg", "not a plain file", repair},
        {StoreProblem::NotFollowed, "ID00000005/RS201803/30", "", false},
        {StoreProblem::NotFollowed, "ID00000006/RS201803/29/SamNail", "", false},
        {StoreProblem::MissingCopy, "ID00000006/RS201803/29/SamNail/d.jpg",
         std::string("its folder is missing") +
             (repair ? "; not repaired: ID00000006/RS201803/29/SamNail is not a folder" : ""),
         false},
        {StoreProblem::MissingCopy, "ID00000006/RS201803/29/SamNail2/d.jpg", "its folder is missing", repair},
    };
  };
  EXPECT_EQ(Check(false), expected(false));
  EXPECT_EQ(Check(true), expected(true));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Day() / "SamNail/a.jpg")));
  ExpectWholeSet("a.jpg");
  EXPECT_EQ(ReadFileBytes((outside / "photo.jpg").string()), photo);
  EXPECT_TRUE(fs::is_empty(outside / "29/SamNail"));
}

// A mended copy, and a copies folder made again, get the modes the store gives what uploads make, whatever
// the umask of whoever runs the check.
TEST_F(StoreCheckTest, MendedCopiesGetTheStoresModes) {
  const auto modeOf = [](const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  };
  const mode_t umaskBefore = ::umask(077);
  for (const rtl::StoreModes modes : {rtl::kPrivateModes, rtl::kGroupWritableModes}) {
    SCOPED_TRACE(modes.file);
    EmptyPictures();
    Filed("a.jpg", MakeJpeg(64, 48));
    fs::remove(Day() / "SamNail/a.jpg");
    fs::remove_all(Day() / "SamNail2");
    RecordedReport report;
    EXPECT_TRUE(data::CheckStore(Pictures().string(), modes, true, report).AllWell());
    EXPECT_EQ(report.told.size(), 2u);
    ExpectWholeSet("a.jpg");
    EXPECT_EQ(modeOf(Day() / "SamNail/a.jpg"), modes.file);
    EXPECT_EQ(modeOf(Day() / "SamNail2/a.jpg"), modes.file);
    EXPECT_EQ(modeOf(Day() / "SamNail2") & 0777, modes.folder);
  }
  ::umask(umaskBefore);
}

// A photograph that an upload is writing (it holds the file's lock from its first file to its last swap) is
// not judged halfway: the check waits a little, then tells it is busy and leaves it alone.
TEST_F(StoreCheckTest, APhotographAnUploadIsWritingIsLeftAlone) {
  Filed("a.jpg", MakeJpeg(64, 48));
  fs::remove(Day() / "SamNail/a.jpg");
  rtl::ReplacingFiles upload(rtl::kPrivateModes.file);
  upload.Write(rtl::OpenFolder::Open(Day().string()), "a.jpg", MakeJpeg(64, 48));
  const auto before = Contents();
  EXPECT_EQ(Check(true), (std::vector<Told>{{StoreProblem::Busy, std::string(kDay) + "/a.jpg",
                                             "uploads kept writing it", false}}));
  EXPECT_EQ(Contents(), before);
}

TEST_F(StoreCheckTest, ALongWalkToldItsProgress) {
  const auto photo = MakeJpeg(8, 8);
  const auto copies = imaging::MakeReducedCopies(photo, 0, 0);
  fs::create_directories(Day() / "SamNail");
  fs::create_directories(Day() / "SamNail2");
  for (int i = 0; i < 2000; ++i) {
    const std::string name = std::to_string(i) + ".jpg";
    WriteFileBytes((Day() / name).string(), photo);
    WriteFileBytes((Day() / "SamNail" / name).string(), copies.quarter.bytes());
    WriteFileBytes((Day() / "SamNail2" / name).string(), copies.half.bytes());
  }
  RecordedReport report;
  const auto summary = data::CheckStore(Pictures().string(), rtl::kPrivateModes, false, report);
  EXPECT_EQ(summary.photographs, 2000u);
  EXPECT_TRUE(report.told.empty());
  EXPECT_TRUE(std::find(report.progress.begin(), report.progress.end(), 1000u) != report.progress.end());
  EXPECT_TRUE(std::find(report.progress.begin(), report.progress.end(), 2000u) != report.progress.end());
}

}  // namespace
}  // namespace data_tests
