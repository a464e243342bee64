// Many clients at once against one service: the ThreadSanitizer build runs these.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/PgCluster.h"
#include "tests/web/DataActions.h"
#include "tests/web/PictureTransferAction.h"

namespace web_tests {
namespace {

using testing_support::Get;
using testing_support::HttpAnswer;
using testing_support::MakeJpeg;
using testing_support::PgCluster;
namespace fs = std::filesystem;

// The shared database cluster is stopped and restarted under a running service, which must reach
// it again on its own.
TEST_F(DataActions, ADatabaseServerThatGoesAwayAndComesBackIsUsedAgainWithoutRestartingTheService) {
  ASSERT_EQ(Get(port_, "/PatientInfo?Request=2").status, 200);
  ASSERT_EQ(Get(port_, "/WardKubunList").status, 200);
  PgCluster::Shared().Stop();
  for (int attempt = 0; attempt < 2;
       ++attempt) {  // the first finds the session broken, the second cannot connect
    auto answer = Get(port_, "/PatientInfo?Request=2");
    EXPECT_EQ(answer.status, 500) << attempt;
    EXPECT_NE(answer.body.find("Internal Application Error"), std::string::npos) << answer.body;
    // The error page must not carry the database password.
    EXPECT_EQ(answer.body.find(PgCluster::Shared().Password()), std::string::npos) << answer.body;
    EXPECT_EQ(Get(port_, "/WardKubunList").status, 500) << attempt;
  }
  PgCluster::Shared().Start();
  auto answer = Get(port_, "/PatientInfo?Request=2");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.substr(0, kPatient2Prefix.size()), kPatient2Prefix);
  EXPECT_EQ(Get(port_, "/WardKubunList").body, kWardList);
}

TEST_F(DataActions, ManyConcurrentRequestsEachGetTheirOwnRightAnswer) {
  // Patient 2's body is known only by its prefix, so the full answer is fetched once and used as
  // the expected one.
  const std::string patient2 = Get(port_, "/PatientInfo?Request=2").body;
  ASSERT_EQ(patient2.substr(0, kPatient2Prefix.size()), kPatient2Prefix);
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/WardKubunList", kWardList},
      {"/BedsoreBunruiList", kGroupList},
      {"/BedsoreKubunList?Request=3", kPartsOfGroup3},
      {"/BedsoreKubunList?Request=0", kPartsOfGroup0},
      {"/PatientInfo?Request=2", patient2},
      {"/PatientInfo?Request=5", kNoPatient},
  };
  constexpr std::size_t kThreads = 16;
  constexpr std::size_t kRequestsPerThread = 30;
  // Each thread counts into its own slot, so no two threads write the same counter; the counts are
  // read only after all joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kRequestsPerThread; ++i) {
        // With 16 threads of 30 requests, 480 requests go out. Rotating by (t + i) % 6 gives
        // neighbouring threads different targets at each step: thread 7 starts with requests[1],
        // thread 8 with requests[2].
        const auto& [target, body] = requests[(t + i) % requests.size()];
        auto answer = Get(port_, target);
        if (answer.status != 200 || answer.body != body) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Six uploads of one 801 by 601 picture run at once into the same day folder; each must leave the
// picture and both thumbnails.
TEST_F(PictureTransferAction, ConcurrentUploadsToOneDayFolderAreAllAnsweredOK) {
  const std::string picture = PictureString(MakeJpeg(801, 601));
  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(
        std::async(std::launch::async, [&, i] { return Post(Body(NumberedName(i), picture)); }));
  // get() waits for each upload's answer, so the files are checked only after all have been
  // answered.
  for (auto& answer : answers) EXPECT_EQ(answer.get().body, "OK");
  for (int i = 0; i < 6; ++i) {
    const std::string name = NumberedName(i);
    EXPECT_TRUE(fs::exists(Day() / name));
    EXPECT_EQ(SizeOf(Day() / "SamNail" / name), std::make_tuple(200, 150));
    EXPECT_EQ(SizeOf(Day() / "SamNail2" / name), std::make_tuple(400, 300));
  }
}

}  // namespace
}  // namespace web_tests
