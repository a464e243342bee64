#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "rtl/Exception.h"
#include "rtl/FileWriting.h"
#include "rtl/Folders.h"
#include "rtl/UniqueFd.h"
#include "tests/support/KillAtSyscall.h"
#include "tests/support/PrivateTmpfs.h"
#include "tests/support/ScratchFolder.h"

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

// The folder of `path`, held open; and its name in it.
rtl::OpenFolder FolderOf(const fs::path& path) {
  return rtl::OpenFolder::Open(path.parent_path().string());
}

// Writes the file at `path` as a set of one, private to the service.
void WriteReplacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
  rtl::WriteFileReplacing(FolderOf(path), path.filename().string(), bytes, rtl::kPrivateModes.file);
}

bool RestoreBackup(const fs::path& path) {
  return rtl::RestoreBackup(FolderOf(path), path.filename().string(), rtl::kPrivateModes.file);
}

void RemoveStaleTemporaryFiles(const fs::path& folder) {
  rtl::RemoveStaleTemporaryFiles(rtl::OpenFolder::Open(folder.string()));
}

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class FileWritingTest : public testing::Test {
 protected:
  testing_support::ScratchFolder scratch_{"file-writing"};
  const fs::path& folder_ = scratch_.Path();
};

TEST_F(FileWritingTest, WritesAndReplacesWithoutLeavingATemporaryFile) {
  const std::string path = (folder_ / "photo.jpg").string();
  WriteReplacing(path, Bytes("first version, longer"));
  EXPECT_EQ(ReadAll(path), "first version, longer");
  WriteReplacing(path, Bytes("second"));
  EXPECT_EQ(ReadAll(path), "second");
  WriteReplacing(path, {});
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"photo.jpg"});
}

// A file is the service's and its group's only, however open the umask; its temporary file never had more.
// Where the group shares the store, the group may write it too. The umask only ever narrows what is made, and
// a file of the service's is given its mode outright.
TEST_F(FileWritingTest, FilesHaveTheStoresModeWhateverTheUmask) {
  const mode_t before = ::umask(0);
  for (const mode_t umask : {mode_t(0), mode_t(022), mode_t(027), mode_t(077)}) {
    for (const mode_t mode : {rtl::kPrivateModes.file, rtl::kGroupWritableModes.file}) {
      SCOPED_TRACE(std::to_string(umask) + " " + std::to_string(mode));
      ::umask(umask);
      const fs::path path = folder_ / "photo.jpg";
      rtl::WriteFileReplacing(FolderOf(path), "photo.jpg", Bytes("x"), mode);
      EXPECT_EQ(ModeOf(path), mode);
      // A file of the name with more rights is replaced by one with the store's.
      fs::remove(path);
      std::ofstream(path.string()) << "earlier";
      fs::permissions(path, fs::perms(0666));
      rtl::WriteFileReplacing(FolderOf(path), "photo.jpg", Bytes("y"), mode);
      EXPECT_EQ(ModeOf(path), mode);
      EXPECT_EQ(ReadAll(path), "y");
    }
  }
  ::umask(before);
}

TEST_F(FileWritingTest, AFolderInTheWayIsNotReplaced) {
  fs::create_directory(folder_ / "photo.jpg");
  EXPECT_THROW(WriteReplacing((folder_ / "photo.jpg").string(), Bytes("x")), rtl::EInOutError);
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
  WriteReplacing(path, Bytes(previous));
  const std::string tooLarge(100000, 'n');
  try {
    WriteReplacing(path, Bytes(tooLarge));
    FAIL() << "written";
  } catch (const rtl::EInOutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "ファイル \"" + path + "\" を作成できません。No space left on device");
  }
  EXPECT_EQ(ReadAll(path), previous);
  EXPECT_EQ(Entries(small), std::vector<std::string>{"photo.jpg"});
}

// The second of two writers of one file finds it busy while the first is still at it. The first writer's
// temporary file (made once it holds the file, unlike its lock file) shows that it is busy: a large write
// with its flush to the disk keeps it there long enough to try the second write (a round where the first
// finished meanwhile is tried again).
TEST_F(FileWritingTest, ASecondWriterOfTheSameFileFailsWhileTheFirstIsWriting) {
  const std::string path = (folder_ / "photo.jpg").string();
  const std::string large(32 << 20, 'a');
  bool sawBusy = false;
  for (int round = 0; round < 5 && !sawBusy; ++round) {
    std::atomic<bool> firstDone = false;
    std::thread first([&] {
      WriteReplacing(path, Bytes(large));
      firstDone = true;
    });
    bool temporarySeen = false;
    while (!temporarySeen && !firstDone) {
      for (auto& name : Entries(folder_)) temporarySeen |= rtl::IsTemporaryFileName(name);
    }
    if (!temporarySeen) {
      first.join();
      continue;
    }
    try {
      WriteReplacing(path, Bytes("second"));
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
  WriteReplacing(path, Bytes("third"));
  EXPECT_EQ(ReadAll(path), "third");
}

// Leftovers of a writer that died go; what a living writer holds, and whatever is not of the temporary
// form, stays. A writer holds its temporary file locked as long as it lives.
TEST_F(FileWritingTest, OnlyTemporaryFilesThatNoWriterHoldsAreRemoved) {
  // A backup holds an earlier file: only putting it back, never the sweep, takes it away.
  const std::string backup = rtl::BackupFileNameFor("photo.jpg");
  for (const char* name :
       {".upload-Stale1", ".upload-Held01", ".upload-abc.jpg", ".upload-12345", "photo.jpg", backup.c_str()})
    std::ofstream((folder_ / name).string()) << name;
  fs::create_directory(folder_ / ".upload-Dir001");
  rtl::UniqueFd held(::open((folder_ / ".upload-Held01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);

  RemoveStaleTemporaryFiles(folder_);
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{".upload-12345", ".upload-Dir001", ".upload-Held01",
                                                        ".upload-abc.jpg", backup, "photo.jpg"}));
  held.Reset();
  // The next write to the folder removes what no writer holds any more.
  WriteReplacing((folder_ / "other.jpg").string(), Bytes("x"));
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{".upload-12345", ".upload-Dir001", ".upload-abc.jpg",
                                                        backup, "other.jpg", "photo.jpg"}));
}

// An exchange puts the earlier file at the temporary name, where it waits until the set is done and may
// still have to go back: a sweep or a store check meanwhile, in any process, leaves it there.
TEST_F(FileWritingTest, AnEarlierFileWaitingAtTheTemporaryNameIsNoLeftover) {
  const std::string path = (folder_ / "photo.jpg").string();
  std::ofstream(path) << "earlier";
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  {
    rtl::ReplacingFiles files(rtl::kPrivateModes.file);
    files.Write(FolderOf(path), "photo.jpg", Bytes("later"));
    files.Commit();
    std::vector<std::string> temporary;
    for (const auto& name : Entries(folder_))
      if (rtl::IsTemporaryFileName(name)) temporary.push_back(name);
    ASSERT_EQ(temporary.size(), 1u);
    if (ReadAll(folder_ / temporary[0]) != "earlier") GTEST_SKIP() << "no exchange on this file system";

    EXPECT_TRUE(rtl::StaleTemporaryFiles(FolderOf(path), true).empty());
    RemoveStaleTemporaryFiles(folder_);
    EXPECT_EQ(ReadAll(folder_ / temporary[0]), "earlier");
  }
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(ReadAll(path), "later");
}

// With the sweeps of a process, a folder is cleared of leftovers at the process's first write there, not
// at every write: a leftover that appears later waits, until another process (new sweeps) writes there, the
// folder is forgotten, or this process itself leaves something there.
TEST_F(FileWritingTest, AFolderIsSweptOnceUnlessThisProcessLeftSomethingThere) {
  const auto leave = [&](const char* name) { std::ofstream((folder_ / name).string()) << name; };
  rtl::LeftoverSweeps sweeps;
  const auto write = [&](rtl::LeftoverSweeps& by, const char* name) {
    rtl::ReplacingFiles files(rtl::kPrivateModes.file, &by);
    files.Write(rtl::OpenFolder::Open(folder_.string()), name, Bytes(name));
    files.Commit();
  };
  leave(".upload-Stale1");
  write(sweeps, "a.jpg");
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"a.jpg"}));

  leave(".upload-Stale2");
  write(sweeps, "b.jpg");
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{".upload-Stale2", "a.jpg", "b.jpg"}));
  // Another folder has its own first write.
  fs::create_directory(folder_ / "sub");
  std::ofstream((folder_ / "sub/.upload-Stale3").string()) << "x";
  {
    rtl::ReplacingFiles files(rtl::kPrivateModes.file, &sweeps);
    files.Write(rtl::OpenFolder::Open((folder_ / "sub").string()), "c.jpg", Bytes("c"));
    files.Commit();
  }
  EXPECT_EQ(Entries(folder_ / "sub"), (std::vector<std::string>{"c.jpg"}));

  rtl::LeftoverSweeps nextProcess;
  write(nextProcess, "a.jpg");
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"a.jpg", "b.jpg", "sub"}));

  leave(".upload-Stale4");
  sweeps.Forget(folder_.string());
  write(sweeps, "b.jpg");
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"a.jpg", "b.jpg", "sub"}));

  // A writer of this process that cannot remove its own files (a file server that fails them with EIO): the
  // folder's next write sweeps them. The removals, in order: the writer of a.jpg removes its temporary file
  // (which holds the earlier a.jpg) and its lock file, both failing; the write of b.jpg sweeps the two; the
  // writer of b.jpg removes its own two, failing again.
  const auto lockFiles = [&] {
    int count = 0;
    for (auto& entry : fs::directory_iterator(folder_))
      count += rtl::IsLockFileName(entry.path().filename().string());
    return count;
  };
  std::string reason;
  const int outcome = testing_support::RunFailingSyscall(
      SYS_unlinkat, [](int n) { return n == 3 || n == 4 ? 0 : EIO; },
      [&] {
        write(sweeps, "a.jpg");
        if (lockFiles() != 1) return 1;
        write(sweeps, "b.jpg");  // leaves its own lock file, and sweeps a.jpg's
        return lockFiles() == 1 && ReadAll(folder_ / "b.jpg") == "b.jpg" ? 0 : 2;
      },
      reason);
  if (outcome < 0) GTEST_SKIP() << reason;
  EXPECT_EQ(outcome, 0) << "1: the lock file was removed, 2: the leftover stayed";
}

TEST_F(FileWritingTest, TheWritersOwnNamesAreToldApart) {
  struct Case {
    std::string name;
    bool temporary, lock, backup;
  };
  const Case cases[] = {
      {".upload-Ab12Z9", true, false, false},
      {".upload-lock-0123456789abcdef", false, true, false},
      {".upload-backup-0123456789abcdef", false, false, true},
      {rtl::BackupFileNameFor("写真.jpg"), false, false, true},
      {".upload-backup-0123456789ABCDEF", false, false, false},
      {".upload-backup-0123456789abcde", false, false, false},
      {".upload-backup-0123456789abcdef.jpg", false, false, false},
      {"photo.jpg", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtl::IsTemporaryFileName(c.name), c.temporary);
    EXPECT_EQ(rtl::IsLockFileName(c.name), c.lock);
    EXPECT_EQ(rtl::IsBackupFileName(c.name), c.backup);
    EXPECT_EQ(rtl::IsWritersOwnFileName(c.name), c.temporary || c.lock || c.backup);
  }
  // The backup of a name is that name's, whoever asks: the store check finds the target among the names.
  EXPECT_EQ(rtl::BackupFileNameFor("a.jpg"), rtl::BackupFileNameFor(std::string("a.jpg")));
  EXPECT_NE(rtl::BackupFileNameFor("a.jpg"), rtl::BackupFileNameFor("b.jpg"));
}

// Writers of different files in one folder each find leftovers to remove, but never each other's files.
TEST_F(FileWritingTest, WritersInOneFolderLeaveEachOthersTemporaryFilesAlone) {
  const std::string large(16 << 20, 'a');
  std::atomic<bool> done = false;
  std::thread first([&] {
    WriteReplacing((folder_ / "large.jpg").string(), Bytes(large));
    done = true;
  });
  int writes = 0;
  while (!done || writes == 0) {
    WriteReplacing((folder_ / "small.jpg").string(), Bytes(std::to_string(writes)));
    ++writes;
  }
  first.join();
  EXPECT_EQ(fs::file_size(folder_ / "large.jpg"), large.size());
  EXPECT_EQ(ReadAll(folder_ / "small.jpg"), std::to_string(writes - 1));
  EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"large.jpg", "small.jpg"}));
}

// A child process that writes `bytes` to `path`: it tells through a pipe when its file is written (the
// target locked, nothing swapped yet), and commits when the parent tells it to, or dies if killed meanwhile.
class WriterProcess {
 public:
  WriterProcess(const std::string& path, const std::string& bytes) {
    int writtenFds[2], goFds[2];
    if (::pipe2(writtenFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    rtl::UniqueFd writtenRead(writtenFds[0]), writtenWrite(writtenFds[1]);
    if (::pipe2(goFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    rtl::UniqueFd goRead(goFds[0]), goWrite(goFds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      int status = 1;
      try {
        rtl::ReplacingFiles files(rtl::kPrivateModes.file);
        files.Write(FolderOf(path), fs::path(path).filename().string(), Bytes(bytes));
        char byte = 'w';
        if (::write(writtenWrite.Get(), &byte, 1) != 1 || ::read(goRead.Get(), &byte, 1) != 1) ::_exit(2);
        files.Commit();
        status = 0;
      } catch (...) {
      }
      ::_exit(status);
    }
    written_ = std::move(writtenRead);
    go_ = std::move(goWrite);
  }
  ~WriterProcess() {
    written_.Reset();
    go_.Reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitUntilWritten() {
    char byte;
    return ::read(written_.Get(), &byte, 1) == 1;
  }
  int Commit() {
    const char byte = 'c';
    if (::write(go_.Get(), &byte, 1) != 1) return -1;
    return Wait();
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }

 private:
  int Wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  rtl::UniqueFd written_;
  rtl::UniqueFd go_;
};

std::string BusyMessage(const std::string& path) {
  return "ファイル \"" + path + "\" を作成できません。Device or resource busy";
}

// Another process (another server instance on the same picture store) holding the file turns this writer
// away; once it is done, or killed, the file is free again, and a killed holder's files go with the next
// write to the folder.
TEST_F(FileWritingTest, AWriterInAnotherProcessHoldsTheFileUntilItIsDoneOrKilled) {
  const std::string path = (folder_ / "photo.jpg").string();
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed holder" : "finishing holder");
    WriteReplacing(path, Bytes("before"));
    WriterProcess other(path, "other process");
    ASSERT_TRUE(other.WaitUntilWritten());
    try {
      WriteReplacing(path, Bytes("this process"));
      FAIL() << "written";
    } catch (const rtl::EInOutError& error) {
      EXPECT_EQ(std::string(error.what()), BusyMessage(path));
    }
    EXPECT_EQ(ReadAll(path), "before");
    // Another file of the folder is not held.
    WriteReplacing((folder_ / "other.jpg").string(), Bytes("x"));

    if (killed) {
      other.Kill();
      EXPECT_EQ(ReadAll(path), "before");
      WriteReplacing(path, Bytes("this process"));
      EXPECT_EQ(ReadAll(path), "this process");
    } else {
      EXPECT_EQ(other.Commit(), 0);
      EXPECT_EQ(ReadAll(path), "other process");
    }
    WriteReplacing((folder_ / "other.jpg").string(), Bytes("y"));
    EXPECT_EQ(Entries(folder_), (std::vector<std::string>{"other.jpg", "photo.jpg"}));
  }
}

// Two processes released at one moment to write one file, many times over: one writes, the other is told
// the file is busy, unless the first was already done; never both refused, and the file is always one of
// the two whole.
TEST_F(FileWritingTest, TwoProcessesRacingForOneFileLeaveOneOfTheTwoWhole) {
  const std::string path = (folder_ / "photo.jpg").string();
  const std::array<std::string, 2> contents = {std::string(4 << 20, 'a'), std::string(3 << 20, 'b')};
  int busy = 0;
  for (int round = 0; round < 20; ++round) {
    int startFds[2], resultFds[2];
    ASSERT_EQ(::pipe2(startFds, O_CLOEXEC), 0);
    rtl::UniqueFd startRead(startFds[0]), startWrite(startFds[1]);
    ASSERT_EQ(::pipe2(resultFds, O_CLOEXEC), 0);
    rtl::UniqueFd resultsRead(resultFds[0]), resultsWrite(resultFds[1]);
    std::array<pid_t, 2> children{};
    for (std::size_t i = 0; i < children.size(); ++i) {
      children[i] = ::fork();
      if (children[i] == 0) {
        char outcome = 'x';
        if (::read(startRead.Get(), &outcome, 1) == 1) {
          try {
            WriteReplacing(path, Bytes(contents[i]));
            outcome = 'o';
          } catch (const rtl::EInOutError& error) {
            outcome = std::string(error.what()) == BusyMessage(path) ? 'b' : 'e';
          }
        }
        ::_exit(::write(resultsWrite.Get(), &outcome, 1) == 1 ? 0 : 1);
      }
    }
    startRead.Reset();
    resultsWrite.Reset();
    ASSERT_EQ(::write(startWrite.Get(), "gg", 2), 2);  // both children start on the same write
    startWrite.Reset();
    std::string outcomes;
    char outcome;
    while (::read(resultsRead.Get(), &outcome, 1) == 1) outcomes += outcome;
    resultsRead.Reset();
    for (pid_t child : children) ::waitpid(child, nullptr, 0);

    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_TRUE(outcomes == "bo" || outcomes == "oo") << outcomes;
    busy += outcomes == "bo";
    const std::string onDisk = ReadAll(path);
    EXPECT_TRUE(onDisk == contents[0] || onDisk == contents[1]) << onDisk.size();
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{"photo.jpg"});
  }
  RecordProperty("RoundsWithOneTurnedAway", busy);
}

// A backup left by a writer that died goes back in place of its target; one whose target another writer is
// replacing waits.
TEST_F(FileWritingTest, ABackupIsPutBackInPlaceOfItsTarget) {
  const std::string path = (folder_ / "photo.jpg").string();
  EXPECT_FALSE(RestoreBackup(path));

  std::ofstream((folder_ / rtl::BackupFileNameFor("photo.jpg")).string()) << "earlier";
  std::ofstream(path) << "later, never answered as stored";
  {
    WriterProcess other(path, "another writer");
    ASSERT_TRUE(other.WaitUntilWritten());
    try {
      RestoreBackup(path);
      FAIL() << "restored";
    } catch (const rtl::EInOutError& error) {
      EXPECT_EQ(std::string(error.what()), BusyMessage(path));
    }
  }
  EXPECT_TRUE(RestoreBackup(path));
  EXPECT_EQ(ReadAll(path), "earlier");
  RemoveStaleTemporaryFiles(folder_);  // what the killed writer left
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"photo.jpg"});

  // Also when the target itself is gone (the writer died between moving it aside and placing the new one).
  std::ofstream((folder_ / rtl::BackupFileNameFor("photo.jpg")).string()) << "earlier again";
  fs::remove(path);
  EXPECT_TRUE(RestoreBackup(path));
  EXPECT_EQ(ReadAll(path), "earlier again");
}

// A folder below one held open is made alone, with the store's mode whatever the umask, and opened without
// following a link: a link in its place, whether it points to a folder inside or outside the tree or to
// nothing, refuses it and nothing is made through it; a file in its place too.
TEST_F(FileWritingTest, FoldersAreMadeOneLevelAtATimeAndNeverThroughALink) {
  const rtl::OpenFolder top = rtl::OpenFolder::Open(folder_.string());
  const mode_t before = ::umask(022);
  for (const mode_t mode : {rtl::kPrivateModes.folder, rtl::kGroupWritableModes.folder}) {
    const std::string name = "made" + std::to_string(mode);
    const rtl::OpenFolder made = top.MakeChild(name, mode, (folder_ / name).string() + "/");
    EXPECT_EQ(made.Path(), (folder_ / name).string());
    EXPECT_EQ(ModeOf(folder_ / name), mode);
    top.MakeChild(name, mode, name);  // there already: made
    int error = 0;
    ASSERT_TRUE(made.TryMakeChild("SamNail", mode, error));
    EXPECT_EQ(ModeOf(folder_ / name / "SamNail"), mode);
  }
  ::umask(before);
  // A folder that was there keeps its mode: the administrator's.
  fs::create_directory(folder_ / "earlier");
  fs::permissions(folder_ / "earlier", fs::perms(0755));
  top.MakeChild("earlier", rtl::kPrivateModes.folder, "earlier");
  EXPECT_EQ(ModeOf(folder_ / "earlier"), 0755u);

  const fs::path outside = folder_ / "outside";
  fs::create_directory(outside);
  std::ofstream((folder_ / "file").string()) << "x";
  fs::create_directory_symlink(outside, folder_ / "link");
  fs::create_directory_symlink("earlier", folder_ / "inner-link");
  fs::create_symlink(folder_ / "nothing", folder_ / "dangling");
  struct Case {
    std::string name, reason;
  };
  const Case cases[] = {{"file", "File exists"},
                        {"link", "Too many levels of symbolic links"},
                        {"inner-link", "Too many levels of symbolic links"},
                        {"dangling", "Too many levels of symbolic links"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = (folder_ / c.name).string() + "/";
    try {
      top.MakeChild(c.name, rtl::kPrivateModes.folder, shown);
      ADD_FAILURE() << "made";
    } catch (const rtl::EInOutError& error) {
      EXPECT_EQ(std::string(error.what()), "フォルダ \"" + shown + "\" を作成できません。" + c.reason);
    }
    int error = 0;
    if (c.name == "file") {
      EXPECT_FALSE(top.TryMakeChild(c.name, rtl::kPrivateModes.folder, error));
      EXPECT_EQ(error, ENOTDIR);
    } else {
      EXPECT_THROW(top.TryMakeChild(c.name, rtl::kPrivateModes.folder, error), rtl::EInOutError);
    }
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(folder_ / "nothing"));

  // One that cannot be made (its parent went away under the descriptor) shows as missing where it is written.
  const rtl::OpenFolder gone = top.MakeChild("gone", rtl::kPrivateModes.folder, "gone");
  fs::remove(folder_ / "gone");
  int error = 0;
  EXPECT_FALSE(gone.TryMakeChild("SamNail", rtl::kPrivateModes.folder, error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_THROW(gone.MakeChild("SamNail", rtl::kPrivateModes.folder, "gone/SamNail"), rtl::EInOutError);
}

// What the picture root's watch sees of a folder: its file system, and whether one is mounted there. A bind
// mount of a folder of the same file system is a mount point too, with the same device number as its parent.
TEST_F(FileWritingTest, AFolderIsSeenWithItsFileSystemAndWhetherOneIsMountedThere) {
  const rtl::FolderOnDisk plain = rtl::LookAtFolder(folder_.string());
  EXPECT_EQ(plain.error, 0);
  EXPECT_FALSE(plain.mountPoint);
  EXPECT_TRUE(rtl::LookAtFolder("/").mountPoint);
  EXPECT_EQ(rtl::LookAtFolder((folder_ / "missing").string()).error, ENOENT);
  std::ofstream((folder_ / "file").string()) << "x";
  EXPECT_EQ(rtl::LookAtFolder((folder_ / "file").string()).error, ENOTDIR);

  const fs::path mounted = folder_ / "mounted", bound = folder_ / "bound";
  fs::create_directory(mounted);
  fs::create_directory(bound);
  testing_support::PrivateTmpfs tmpfs(mounted, "size=64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.reason();
  const rtl::FolderOnDisk onTmpfs = rtl::LookAtFolder(mounted.string());
  EXPECT_TRUE(onTmpfs.mountPoint);
  EXPECT_NE(onTmpfs.device, plain.device);

  ASSERT_EQ(::mount(bound.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const rtl::FolderOnDisk bindMount = rtl::LookAtFolder(bound.string());
  EXPECT_TRUE(bindMount.mountPoint);
  EXPECT_EQ(bindMount.device, plain.device);
  ::umount2(bound.c_str(), MNT_DETACH);
  EXPECT_FALSE(rtl::LookAtFolder(bound.string()).mountPoint);
}

}  // namespace
