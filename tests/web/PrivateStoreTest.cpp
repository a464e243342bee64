#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "events/Events.h"
#include "tests/web/PictureTransferAction.h"

namespace web_tests {
namespace {

namespace fs = std::filesystem;
using testing_support::HttpAnswer;
using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Every entry under the folder, folders with a "/" after them and links with " -> " and where they point.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    std::string shown = fs::relative(entry.path(), root).string();
    if (entry.is_symlink())
      shown += " -> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      shown += "/";
    entries.push_back(shown);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The failures the service keeps from its clients, each under the incident number its page names.
class FailureRecorder : public events::Sink {
 public:
  void Publish(const events::Event& event) override {
    if (const auto* failed = std::get_if<events::RequestFailed>(&event)) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::string(failed->incident) + ": " + failed->failure->what());
    }
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The store as an upload through the service leaves it: what it makes is its user's and group's only, and a
// link anywhere below the root refuses the upload instead of taking it elsewhere.
class PrivateStore : public PictureTransferAction {
 protected:
  void SetUp() override {
    umask_ = ::umask(022);
    ::umask(umask_);
    PictureTransferAction::SetUp();
  }
  void TearDown() override {
    PictureTransferAction::TearDown();
    ::umask(umask_);
  }
  // Serves again with a failure recorder, and `moreIni` in [Picture].
  void ServeRecording(const std::string& moreIni = "") {
    Serve("", "", moreIni);
    server_->SetActive(false);
    server_->SetEventSink(&failures_);
    server_->SetActive(true);
    port_ = server_->ListeningPort();
  }

  FailureRecorder failures_;
  mode_t umask_ = 022;
};

// Under a desktop's umask (022) as under the unit's (027): files 0640 and folders 0750, or 0660 and 0770
// where the group shares the store. Folders and a file that were there before (an earlier version made them
// 0755 and 0644) keep being used; the file replaced has the store's mode.
TEST_F(PrivateStore, FilesAndFoldersAreTheServicesAndItsGroupsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    std::string groupWritable;
    mode_t file, folder;
  };
  const Case cases[] = {
      {022, "", 0640, 0750},    {027, "", 0640, 0750},    {077, "no", 0640, 0750},
      {022, "yes", 0660, 0770}, {027, "yes", 0660, 0770},
  };
  const auto jpeg = MakeJpeg(64, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " GroupWritable=" + c.groupWritable);
    ::umask(c.umask);
    ServeRecording("GroupWritable=" + c.groupWritable + "\n");
    fs::remove_all(Pictures() / "ID00001234");
    ASSERT_EQ(Post(Body("p.jpg", PictureString(jpeg))).body, "OK");
    for (const char* folder : {"ID00001234", "ID00001234/RS201803", "ID00001234/RS201803/29",
                               "ID00001234/RS201803/29/SamNail", "ID00001234/RS201803/29/SamNail2"})
      EXPECT_EQ(ModeOf(Pictures() / folder), c.folder) << folder;
    for (const char* file : {"p.jpg", "SamNail/p.jpg", "SamNail2/p.jpg"})
      EXPECT_EQ(ModeOf(Day() / file), c.file) << file;
    // The picture root is the administrator's: its mode stays as made.
    EXPECT_EQ(ModeOf(Pictures()), 0755u);
  }

  // A store of an earlier version.
  ::umask(022);
  ServeRecording();
  fs::remove_all(Pictures() / "ID00001234");
  fs::create_directories(Day() / "SamNail");
  fs::create_directories(Day() / "SamNail2");
  std::ofstream((Day() / "p.jpg").string()) << "earlier";
  std::ofstream((Day() / "q.jpg").string()) << "another";
  fs::permissions(Day() / "p.jpg", fs::perms(0644));
  fs::permissions(Day() / "q.jpg", fs::perms(0644));
  ASSERT_EQ(Post(Body("p.jpg", PictureString(jpeg))).body, "OK");
  EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);
  EXPECT_EQ(ModeOf(Day() / "p.jpg"), 0640u);
  EXPECT_EQ(ModeOf(Day() / "q.jpg"), 0644u);
  EXPECT_EQ(ModeOf(Day()), 0755u);
  EXPECT_EQ(ModeOf(Day() / "SamNail"), 0755u);
  EXPECT_TRUE(failures_.Messages().empty());

  // A value that is neither yes nor no is told at start and does not open the store to the group.
  display_.Clear();
  ServeRecording("GroupWritable=perhaps\n");
  fs::remove_all(Pictures() / "ID00001234");
  ASSERT_EQ(Post(Body("p.jpg", PictureString(jpeg))).body, "OK");
  EXPECT_EQ(ModeOf(Day() / "p.jpg"), 0640u);
  EXPECT_EQ(ModeOf(Day()), 0750u);
}

// A link put in the store by someone who may write there, at the patient, month, day or a copies' folder, to
// a folder outside the root, to another patient's inside it, or to nothing: the upload is refused with the
// folder message (500), the failure names the link, nothing is written through it or anywhere else, and the
// link stays for the administrator to see. A link in place of a stored file is replaced by the file: a rename
// replaces the link itself, never what it points to.
TEST_F(PrivateStore, ALinkAnywhereBelowTheRootRefusesTheUploadAndNothingIsWrittenThroughIt) {
  ServeRecording();
  testing_support::ScratchFolder outside("outside-the-store");
  const fs::path target = outside.Path();
  struct Case {
    std::string what;
    std::string link;      // below the root
    std::string pointsTo;  // relative: inside the root; otherwise the outside folder, or nothing there
    std::string named;     // the path the failure names, below the root
  };
  const Case cases[] = {
      {"patient", "ID00001234", "", "ID00001234/"},
      {"patient, to another patient's folder", "ID00001234", "ID00005678", "ID00001234/"},
      {"patient, to nothing", "ID00001234", "missing", "ID00001234/"},
      {"month", "ID00001234/RS201803", "", "ID00001234/RS201803/"},
      {"day", "ID00001234/RS201803/29", "", "ID00001234/RS201803/29"},
      {"quarter copies", "ID00001234/RS201803/29/SamNail", "", "ID00001234/RS201803/29/SamNail"},
      {"half copies", "ID00001234/RS201803/29/SamNail2", "", "ID00001234/RS201803/29/SamNail2"},
  };
  const auto jpeg = MakeJpeg(64, 48);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Pictures() / "ID00001234");
    fs::remove_all(Pictures() / "ID00005678");
    fs::create_directories(Pictures() / "ID00005678");
    fs::create_directories((Pictures() / c.link).parent_path());
    if (c.link.ends_with("SamNail2")) fs::create_directories(Day() / "SamNail");
    const fs::path pointsTo = c.pointsTo.empty()        ? target
                              : c.pointsTo == "missing" ? target / "missing"
                                                        : Pictures() / c.pointsTo;
    fs::create_directory_symlink(pointsTo, Pictures() / c.link);
    const auto before = Tree(Pictures());
    const std::size_t failuresBefore = failures_.Messages().size();

    const HttpAnswer answer = Post(Body("p.jpg", PictureString(jpeg)));
    EXPECT_EQ(answer.status, 500);
    std::smatch incident;
    ASSERT_TRUE(std::regex_search(answer.body, incident,
                                  std::regex("<p>保存先に書き込めません \\(障害番号 ([0-9A-F]{8})\\)")))
        << answer.body;
    EXPECT_EQ(answer.body.find(Pictures().string()), std::string::npos) << answer.body;
    const auto messages = failures_.Messages();
    ASSERT_EQ(messages.size(), failuresBefore + 1);
    EXPECT_EQ(messages.back(), incident[1].str() + ": フォルダ \"" + (Pictures() / c.named).string() +
                                   "\" を作成できません。Too many levels of symbolic links");

    EXPECT_TRUE(fs::is_empty(target)) << c.what;
    EXPECT_FALSE(fs::exists(target / "missing"));
    EXPECT_EQ(Tree(Pictures()), before);
    EXPECT_TRUE(display_.Messages().empty());
  }

  // The store without links works as before.
  fs::remove_all(Pictures() / "ID00001234");
  ASSERT_EQ(Post(Body("p.jpg", PictureString(jpeg))).body, "OK");
  EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);

  // Links in place of the stored files.
  const fs::path outsideFile = target / "elsewhere.jpg";
  std::ofstream(outsideFile.string()) << "not to be overwritten";
  for (const char* file : {"p.jpg", "SamNail/p.jpg", "SamNail2/p.jpg"}) {
    fs::remove(Day() / file);
    fs::create_symlink(outsideFile, Day() / file);
  }
  ASSERT_EQ(Post(Body("p.jpg", PictureString(jpeg))).body, "OK");
  for (const char* file : {"p.jpg", "SamNail/p.jpg", "SamNail2/p.jpg"}) {
    EXPECT_FALSE(fs::is_symlink(Day() / file)) << file;
    EXPECT_EQ(ModeOf(Day() / file), 0640u) << file;
  }
  EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);
  std::ifstream stayed(outsideFile.string());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stayed), {}), "not to be overwritten");
  EXPECT_EQ(Tree(target), std::vector<std::string>{"elsewhere.jpg"});
}

}  // namespace
}  // namespace web_tests
