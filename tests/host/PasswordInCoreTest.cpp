#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/host/ServerProcess.h"
#include "tests/support/ClinicalDatabases.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/PgCluster.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::size_t Occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// A dump of the running service (what gcore, a crash handler or an administrator's debugger would keep),
// taken after it has connected to both databases, answered the lists, a patient and an upload, and run the
// health probe's own connections. The service's own copy lives in memory left out of dumps, and the client
// library's copy in each connection's parameters is wiped once it has logged in. What the library keeps
// beyond that is out of any call's reach: the copy its password login (SCRAM) prepared, held by each open
// connection until it closes, so at most one per connection the service keeps open (two).
TEST(PasswordInCore, ADumpOfTheRunningServiceHoldsOnlyTheClientLibrarysCopies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks whole, where the shipped program's "
                  "reuses them: a dump of this build says nothing about the shipped one";
#endif
  const host_testing::Port8080 port;
  if (!port.Free()) GTEST_SKIP() << "something else listens on port 8080";
  if (std::system("command -v gcore >/dev/null") != 0)
    FAIL() << "gcore (Debian package gdb) is not installed: scripts/install-deps";
  const std::string& password = testing_support::PgCluster::Shared().Password();
  testing_support::CreateClinicalDatabases("wound_core", "patient_core");
  const testing_support::ScratchFolder scratch("PasswordInCore");
  fs::create_directory(scratch / "pictures");  // the picture root, made as the administrator makes it
  const std::uint16_t statusPort = testing_support::FreePort();
  host_testing::ServerProcess server(
      "PasswordInCore",
      host_testing::ClusterIni("wound_core", "patient_core", (scratch / "pictures").string()) +
          "[Status]\nPort=" + std::to_string(statusPort) + "\n");
  ASSERT_TRUE(server.AnswersWithin(8080, std::chrono::seconds(30))) << server.Output();

  EXPECT_EQ(testing_support::Get(8080, "/WardKubunList").status, 200);
  EXPECT_EQ(testing_support::Get(8080, "/PatientInfo?Request=1234").status, 200);
  const std::string body = R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00",)"
                           R"("FILE_NAME":"core.jpg","DECUBITUS_PICTURE":")" +
                           testing_support::EncodeBase64(testing_support::MakeJpeg(64, 48)) + "\"}}";
  EXPECT_EQ(testing_support::Send(8080, "POST", "/PictureTransfer", body).body, "OK");
  for (int probe = 0; probe < 2; ++probe) EXPECT_EQ(testing_support::Get(statusPort, "/health").status, 200);

  const fs::path core = scratch / "core";
  const std::string command = "gcore -o " + core.string() + " " + std::to_string(server.Pid()) + " >" +
                              (scratch / "gcore.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(scratch / "gcore.txt");
  const fs::path written = core.string() + "." + std::to_string(server.Pid());
  const std::string dump = ReadText(written);
  ASSERT_GT(dump.size(), 1u << 20) << "no dump written";
  fs::remove(written);

  EXPECT_LE(Occurrences(dump, password), 2u);
}

}  // namespace
