#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fault/FaultService.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"

namespace fault {
namespace {

namespace fs = std::filesystem;
using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;

std::string UploadBody(int patient, const std::string& fileName, const std::vector<std::uint8_t>& jpeg) {
  return R"({"Request":{"PATIENT_ID":)" + std::to_string(patient) +
         R"(,"STUDY_DATE":"2018/03/29 10:15:00","DECUBITUS_BUNRUI":"b","DECUBITUS_KUBUN":"k","FILE_NAME":")" +
         fileName + R"(","DECUBITUS_PICTURE":")" + testing_support::EncodeBase64(jpeg) + "\"}}";
}

// A small file system of its own mounted over the picture root, unmounted when the test ends. The mount is
// the process's, so that the service's connection threads see it.
class PictureRootFault : public FaultService {
 protected:
  // Mounts a tmpfs of `options` over the picture root; false with the reason when the host does not allow it.
  // The service is started again over it, as an administrator does after mounting the store, unless
  // `restart` is false: it then finds another file system at its root than at its start.
  bool MountOverPictures(const char* options, std::string& reason, bool restart = true) {
    fs::create_directories(Pictures());
    if (::mount("tmpfs", Pictures().c_str(), "tmpfs", 0, options) != 0) {
      reason = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    if (restart) Serve("wound", "patient");
    return true;
  }
  // As umount -l: the file system goes from under the name at once, whoever still uses it.
  void UnmountLazily() {
    ASSERT_EQ(::umount2(Pictures().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    mounted_ = false;
  }
  void TearDown() override {
    if (mounted_) ::umount2(Pictures().c_str(), MNT_DETACH);
    FaultService::TearDown();
  }

  // Uploads that the store cannot take: each a status 500 with the folder message, which tells the client
  // which part failed and not where the pictures are.
  void ExpectUploadsFailWithTheFolderMessage(int patient) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto answer = Upload(patient, "p.jpg", MakeJpeg(16, 16));
      EXPECT_EQ(answer.status, 500);
      EXPECT_NE(answer.body.find("<p>保存先に書き込めません (障害番号 "), std::string::npos) << answer.body;
      EXPECT_EQ(answer.body.find(Pictures().string()), std::string::npos) << answer.body;
    }
  }
  // Every entry under the folder, folders with a "/" after them.
  static std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> entries;
    for (auto& entry : fs::recursive_directory_iterator(root))
      entries.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  testing_support::HttpAnswer Upload(int patient, const std::string& fileName,
                                     const std::vector<std::uint8_t>& jpeg) {
    return testing_support::Send(port_, "POST", "/PictureTransfer", UploadBody(patient, fileName, jpeg));
  }
  fs::path Day(int patient) const {
    return Pictures() /
           ("ID" + std::string(8 - std::to_string(patient).size(), '0') + std::to_string(patient)) /
           "RS201803/29";
  }

  bool mounted_ = false;
};

TEST_F(PictureRootFault, AFullDiskAnswersNGKeepsEveryEarlierPhotographAndRecoversWhenThereIsRoomAgain) {
  std::string reason;
  if (!MountOverPictures("size=96k", reason)) GTEST_SKIP() << reason;

  const auto first = MakeJpeg(64, 48), second = MakeJpeg(40, 40, testing_support::JpegKind::Progressive);
  ASSERT_EQ(Upload(1, "a.jpg", first).body, "OK");
  ASSERT_EQ(Upload(2, "b.jpg", second).body, "OK");
  const auto firstQuarter = ReadFileBytes((Day(1) / "SamNail/a.jpg").string());
  const auto firstHalf = ReadFileBytes((Day(1) / "SamNail2/a.jpg").string());

  // Larger than the whole file system: a new photograph, and one that would replace an earlier one.
  const auto large = MakeJpeg(2400, 1800);
  ASSERT_GT(large.size(), 96u * 1024);
  for (int patient : {3, 1}) {
    auto answer = Upload(patient, "a.jpg", large);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "NG") << patient;
  }
  const auto messages = display_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& message : messages)
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;

  EXPECT_EQ(ReadFileBytes((Day(1) / "a.jpg").string()), first);
  EXPECT_EQ(ReadFileBytes((Day(1) / "SamNail/a.jpg").string()), firstQuarter);
  EXPECT_EQ(ReadFileBytes((Day(1) / "SamNail2/a.jpg").string()), firstHalf);
  EXPECT_EQ(ReadFileBytes((Day(2) / "b.jpg").string()), second);
  EXPECT_FALSE(fs::exists(Day(3) / "a.jpg"));
  // No temporary file of a failed write is left to fill the disk.
  for (const auto& entry : fs::recursive_directory_iterator(Pictures())) {
    if (entry.is_regular_file()) {
      EXPECT_TRUE(entry.path().filename() == "a.jpg" || entry.path().filename() == "b.jpg") << entry.path();
    }
  }

  // The space the failed writes took is back: a further photograph is stored.
  EXPECT_EQ(Upload(4, "d.jpg", first).body, "OK");
  EXPECT_EQ(ReadFileBytes((Day(4) / "d.jpg").string()), first);
}

TEST_F(PictureRootFault, APictureRootOnAReadOnlyFileSystemFailsTheRequestAndTheServiceGoesOn) {
  std::string reason;
  if (!MountOverPictures("size=64k", reason)) GTEST_SKIP() << reason;
  if (::mount(nullptr, Pictures().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "the tmpfs cannot be made read-only here: " << std::strerror(errno);

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = Upload(5, "p.jpg", MakeJpeg(16, 16));
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("Internal Application Error"), std::string::npos) << answer.body;
    // The client learns which part failed, not where the pictures are.
    EXPECT_NE(answer.body.find("<p>保存先に書き込めません (障害番号 "), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(Pictures().string()), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(display_.Messages().empty());
  EXPECT_EQ(testing_support::Get(port_, "/WardKubunList").status, 200);
}

// The picture root deleted while the service runs is not made again by an upload: each upload fails as a
// folder that cannot be made does, until the administrator makes it again.
TEST_F(PictureRootFault, ADeletedPictureRootIsNotMadeAgainByAnUpload) {
  ASSERT_EQ(Upload(1, "a.jpg", MakeJpeg(16, 16)).body, "OK");
  fs::remove_all(Pictures());
  ExpectUploadsFailWithTheFolderMessage(2);
  EXPECT_FALSE(fs::exists(Pictures()));

  fs::create_directory(Pictures());
  EXPECT_EQ(Upload(2, "p.jpg", MakeJpeg(16, 16)).body, "OK");
  EXPECT_TRUE(fs::exists(Day(2) / "p.jpg"));
  EXPECT_TRUE(display_.Messages().empty());
}

// A file system mounted over the picture root while the service runs, and the store's own file system
// unmounted (umount -l) under a running service: nothing lands in the folder that is then at the root's
// name, until the root is on its file system again.
TEST_F(PictureRootFault, AFileSystemMountedOrUnmountedUnderTheRunningServiceIsNotFiledInto) {
  ASSERT_EQ(Upload(1, "a.jpg", MakeJpeg(16, 16)).body, "OK");
  std::string reason;
  if (!MountOverPictures("size=1m", reason, false)) GTEST_SKIP() << reason;
  ExpectUploadsFailWithTheFolderMessage(2);
  EXPECT_TRUE(Tree(Pictures()).empty());
  UnmountLazily();
  EXPECT_EQ(Upload(2, "b.jpg", MakeJpeg(16, 16)).body, "OK");

  // The store mounted, the service started over it, and the store taken away.
  ASSERT_TRUE(MountOverPictures("size=1m", reason)) << reason;
  ASSERT_EQ(Upload(3, "c.jpg", MakeJpeg(16, 16)).body, "OK");
  UnmountLazily();
  const auto bare = Tree(Pictures());
  ExpectUploadsFailWithTheFolderMessage(3);
  EXPECT_EQ(Tree(Pictures()), bare);
  EXPECT_TRUE(display_.Messages().empty());
  EXPECT_EQ(testing_support::Get(port_, "/WardKubunList").status, 200);
}

// [Picture] RequireMount=yes: no filing while no file system is mounted at the root; once the store is
// mounted (also after the service started), uploads are filed on it.
TEST_F(PictureRootFault, RequireMountFilesOnlyOnAMountedStore) {
  Serve("wound", "patient", "RequireMount=yes\n");
  ExpectUploadsFailWithTheFolderMessage(1);
  EXPECT_TRUE(Tree(Pictures()).empty());

  std::string reason;
  if (!MountOverPictures("size=1m", reason, false)) GTEST_SKIP() << reason;
  EXPECT_EQ(Upload(1, "a.jpg", MakeJpeg(16, 16)).body, "OK");
  EXPECT_TRUE(fs::exists(Day(1) / "a.jpg"));
  UnmountLazily();
  ExpectUploadsFailWithTheFolderMessage(1);
  EXPECT_TRUE(Tree(Pictures()).empty());
  EXPECT_TRUE(display_.Messages().empty());
}

}  // namespace
}  // namespace fault
