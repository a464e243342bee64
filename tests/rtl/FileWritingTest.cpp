#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "rtl/Exception.h"
#include "rtl/FileWriting.h"
#include "rtl/Folders.h"
#include "tests/support/PrivateTmpfs.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileWritingTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("file-writing-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(FileWritingTest, WritesAndReplacesWithoutLeavingATemporaryFile) {
  const std::string path = (folder_ / "photo.jpg").string();
  rtl::WriteFileReplacing(path, Bytes("first version, longer"));
  EXPECT_EQ(ReadAll(path), "first version, longer");
  rtl::WriteFileReplacing(path, Bytes("second"));
  EXPECT_EQ(ReadAll(path), "second");
  rtl::WriteFileReplacing(path, {});
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(FileWritingTest, AMissingFolderGivesTheFileCreationMessage) {
  const std::string path = (folder_ / "SamNail" / "photo.jpg").string();
  try {
    rtl::WriteFileReplacing(path, Bytes("x"));
    FAIL() << "written";
  } catch (const rtl::EInOutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "ファイル \"" + path + "\" を作成できません。No such file or directory");
  }
}

TEST_F(FileWritingTest, AFolderInTheWayIsNotReplaced) {
  fs::create_directory(folder_ / "photo.jpg");
  EXPECT_THROW(rtl::WriteFileReplacing((folder_ / "photo.jpg").string(), Bytes("x")), rtl::EInOutError);
  EXPECT_TRUE(fs::is_directory(folder_ / "photo.jpg"));
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"photo.jpg"});
}

TEST_F(FileWritingTest, AFullDiskLeavesThePreviousFileAsItWas) {
  const fs::path small = folder_ / "small";
  fs::create_directory(small);
  testing_support::PrivateTmpfs tmpfs(small, "size=64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.reason();

  const std::string path = (small / "photo.jpg").string();
  const std::string previous(20000, 'p');
  rtl::WriteFileReplacing(path, Bytes(previous));
  const std::string tooLarge(100000, 'n');
  try {
    rtl::WriteFileReplacing(path, Bytes(tooLarge));
    FAIL() << "written";
  } catch (const rtl::EInOutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "ファイル \"" + path + "\" を作成できません。No space left on device");
  }
  EXPECT_EQ(ReadAll(path), previous);
  EXPECT_EQ(Entries(small), std::vector<std::string>{"photo.jpg"});
}

// The second of two writers of one file finds it busy while the first is still at it. The first writer's
// temporary file shows that it is busy: a large write with its flush to the disk keeps it there long enough
// to try the second write (a round where the first finished meanwhile is tried again).
TEST_F(FileWritingTest, ASecondWriterOfTheSameFileFailsWhileTheFirstIsWriting) {
  const std::string path = (folder_ / "photo.jpg").string();
  const std::string large(32 << 20, 'a');
  bool sawBusy = false;
  for (int round = 0; round < 5 && !sawBusy; ++round) {
    std::atomic<bool> firstDone = false;
    std::thread first([&] {
      rtl::WriteFileReplacing(path, Bytes(large));
      firstDone = true;
    });
    bool temporarySeen = false;
    while (!temporarySeen && !firstDone) {
      for (auto& name : Entries(folder_)) temporarySeen |= name.starts_with(".upload-");
    }
    if (!temporarySeen) {
      first.join();
      continue;
    }
    try {
      rtl::WriteFileReplacing(path, Bytes("second"));
    } catch (const rtl::EInOutError& error) {
      EXPECT_EQ(std::string(error.what()),
                "ファイル \"" + path + "\" を作成できません。Device or resource busy");
      sawBusy = true;
    }
    first.join();
  }
  EXPECT_TRUE(sawBusy);
  EXPECT_EQ(fs::file_size(path), large.size());
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"photo.jpg"});
  // Once the first writer is done, the file can be written again.
  rtl::WriteFileReplacing(path, Bytes("third"));
  EXPECT_EQ(ReadAll(path), "third");
}

// Leftovers of a writer that died go; what a living writer holds, and whatever is not of the temporary
// form, stays. A writer holds its temporary file locked as long as it lives.
TEST_F(FileWritingTest, OnlyTemporaryFilesThatNoWriterHoldsAreRemoved) {
  for (const char* name :
       {".upload-Stale1", ".upload-Held01", ".upload-abc.jpg", ".upload-12345", "photo.jpg"})
    std::ofstream((folder_ / name).string()) << name;
  fs::create_directory(folder_ / ".upload-Dir001");
  const int held = ::open((folder_ / ".upload-Held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  rtl::RemoveStaleTemporaryFiles(folder_.string());
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{".upload-12345", ".upload-Dir001", ".upload-Held01",
                                                        ".upload-abc.jpg", "photo.jpg"}));
  ::close(held);
  // The next write to the folder removes what no writer holds any more.
  rtl::WriteFileReplacing((folder_ / "other.jpg").string(), Bytes("x"));
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{".upload-12345", ".upload-Dir001", ".upload-abc.jpg",
                                                        "other.jpg", "photo.jpg"}));
}

// Writers of different files in one folder each find leftovers to remove, but never each other's files.
TEST_F(FileWritingTest, WritersInOneFolderLeaveEachOthersTemporaryFilesAlone) {
  const std::string large(16 << 20, 'a');
  std::atomic<bool> done = false;
  std::thread first([&] {
    rtl::WriteFileReplacing((folder_ / "large.jpg").string(), Bytes(large));
    done = true;
  });
  int writes = 0;
  while (!done || writes == 0) {
    rtl::WriteFileReplacing((folder_ / "small.jpg").string(), Bytes(std::to_string(writes)));
    ++writes;
  }
  first.join();
  EXPECT_EQ(fs::file_size(folder_ / "large.jpg"), large.size());
  EXPECT_EQ(ReadAll(folder_ / "small.jpg"), std::to_string(writes - 1));
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"large.jpg", "small.jpg"}));
}

TEST_F(FileWritingTest, FoldersAreMadeOneAtATimeOrAsAChain) {
  const std::string one = (folder_ / "one").string();
  rtl::CreateFolder(one);
  rtl::CreateFolder(one);  // exists already: made
  EXPECT_TRUE(rtl::FolderExists(one));
  EXPECT_THROW(rtl::CreateFolder((folder_ / "a" / "b").string()), rtl::EInOutError);

  std::ofstream((folder_ / "file").string()) << "x";
  try {
    rtl::CreateFolder((folder_ / "file").string());
    FAIL() << "made";
  } catch (const rtl::EInOutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "フォルダ \"" + (folder_ / "file").string() + "\" を作成できません。File exists");
  }

  EXPECT_TRUE(rtl::ForceFolders((folder_ / "x" / "y" / "z").string()));
  EXPECT_TRUE(rtl::FolderExists((folder_ / "x" / "y" / "z").string()));
  EXPECT_FALSE(rtl::ForceFolders((folder_ / "file" / "sub").string()));
}

}  // namespace
