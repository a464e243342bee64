// The store check as an administrator runs it: the real program with --check-store, no display, no window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/ReducedCopies.h"
#include "tests/host/ServerProcess.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using host_testing::ServerProcess;

// Runs the program with `arguments` to its end; its exit status and its output lines: standard output's,
// then standard error's.
std::pair<int, std::vector<std::string>> RunProgram(const std::string& ini,
                                                    std::vector<std::string> arguments) {
  // Each call starts a fresh run of the real program with its own ini text, so the three runs
  // below see the store as the previous run left it.
  ServerProcess program("CheckStoreCommand", ini,
                        host_testing::ProgramRun{.arguments = std::move(arguments)});
  // A run that does not exit normally within 60 s fails the test and is returned with status -1.
  const int status = program.WaitForExit(std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status)) << status;
  std::vector<std::string> lines;
  std::istringstream written(program.StandardOutput());
  for (std::string line; std::getline(written, line);) lines.push_back(line);
  // Standard output's lines come before these, so the expected lists below are in that order.
  for (std::string& line : program.OutputLines()) lines.push_back(std::move(line));
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
}

// The store holds one day with photographs a and b. Both have half copies in SamNail2, and only b
// has a quarter copy in SamNail. There is also a stray upload file.
TEST(CheckStoreCommand, ChecksRepairsAndTellsByItsExitStatus) {
  const testing_support::ScratchFolder scratch("CheckStoreCommand");
  const fs::path pictures = scratch / "pictures";
  const fs::path day = pictures / "ID00001234/RS202612/15";
  fs::create_directories(day / "SamNail");
  fs::create_directories(day / "SamNail2");
  const auto photo = testing_support::MakeJpeg(64, 48);
  // The copies are made with the same routine the program uses, so a repaired copy can be compared
  // byte for byte at the end.
  const auto copies = imaging::MakeReducedCopies(photo, 0, 0);
  for (const char* name : {"a.jpg", "b.jpg"}) {
    testing_support::WriteFileBytes((day / name).string(), photo);
    testing_support::WriteFileBytes((day / "SamNail2" / name).string(), copies.half.bytes());
  }
  testing_support::WriteFileBytes((day / "SamNail/b.jpg").string(), copies.quarter.bytes());
  testing_support::WriteFileBytes((day / ".upload-Ab12Z9").string(), photo);  // left by a writer that died
  // The stray file's time is set a minute back; the runs below expect it to be reported as a
  // leftover.
  fs::last_write_time(day / ".upload-Ab12Z9", fs::file_time_type::clock::now() - std::chrono::minutes(1));
  const std::string ini = "[Picture]\nOutputPath=" + pictures.string() + "\n";
  const std::string root = pictures.string();

  // A check without repair that finds problems exits with 1. Paths are given relative to the
  // picture root, and the summary counts each kind.
  EXPECT_EQ(
      RunProgram(ini, {"--check-store"}),
      std::make_pair(1, std::vector<std::string>{
                            "leftover ID00001234/RS202612/15/.upload-Ab12Z9",
                            "missing-copy ID00001234/RS202612/15/SamNail/a.jpg",
                            "2 photographs checked in " + root + ": 2 problems (missing-copy 1, leftover 1)",
                        }));
  // With --repair, every problem line ends in ": repaired", the summary adds the count, and the
  // exit status is 0.
  EXPECT_EQ(RunProgram(ini, {"--check-store", "--repair"}),
            std::make_pair(0, std::vector<std::string>{
                                  "leftover ID00001234/RS202612/15/.upload-Ab12Z9: repaired",
                                  "missing-copy ID00001234/RS202612/15/SamNail/a.jpg: repaired",
                                  "2 photographs checked in " + root +
                                      ": 2 problems (missing-copy 1, leftover 1), 2 repaired",
                              }));
  EXPECT_EQ(testing_support::ReadFileBytes((day / "SamNail/a.jpg").string()),
            std::vector<std::uint8_t>(copies.quarter.bytes().begin(), copies.quarter.bytes().end()));
  // The options are reversed and nothing is left to report, so the repair also removed the
  // leftover.
  EXPECT_EQ(RunProgram(ini, {"--repair", "--check-store"}),
            std::make_pair(0, std::vector<std::string>{"2 photographs checked in " + root + ": no problem"}));
}

// The message carries the folder name followed by the system's error text.
TEST(CheckStoreCommand, APictureRootThatCannotBeOpenedFails) {
  const auto [status, lines] = RunProgram("[Picture]\nOutputPath=/nonexistent/pictures\n", {"--check-store"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "フォルダ \"/nonexistent/pictures\" を開けません。No such file or directory"});
}

}  // namespace
