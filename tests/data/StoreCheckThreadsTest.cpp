// The store check beside uploads of the very photograph it checks: the ThreadSanitizer build runs this.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "data/StoreCheck.h"
#include "imaging/ReducedCopies.h"
#include "tests/data/PictureTransfer.h"

namespace data_tests {
namespace {

class CountedReport : public data::StoreCheckReport {
 public:
  void Problem(data::StoreProblem problem, const std::string& path, const std::string& detail,
               bool repaired) override {
    told.push_back(std::string(data::StoreProblemName(problem)) + " " + path + " (" + detail + ")" +
                   (repaired ? " repaired" : ""));
  }
  void Progress(const data::StoreCheckSummary&) override {}
  std::vector<std::string> told;
};

// Uploads replace the set again and again while repairs walk the store: the check never takes a set
// between two swaps for a broken one (it judges again holding the photograph as an upload does), so it finds
// nothing to mend; an upload that meets the check's hold answers NG busy, like one that meets another upload.
// Afterwards the set is whole.
TEST_F(PictureTransferTest, RepairsBesideUploadsOfTheSamePhotographFindNothingToMend) {
  const std::vector<std::uint8_t> pictures[2] = {testing_support::MakeJpeg(640, 480),
                                                 testing_support::MakePhotoJpeg(640, 480)};
  const std::string bodies[2] = {
      R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"a.jpg","DECUBITUS_PICTURE":)" +
          Base64Of(pictures[0]),
      R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"a.jpg","DECUBITUS_PICTURE":)" +
          Base64Of(pictures[1])};
  ASSERT_TRUE(Upload(bodies[0]));

  constexpr int kUploads = 30;
  std::atomic<bool> uploading{true};
  int filed = 0;
  std::thread uploads([&] {
    for (int i = 1; i <= kUploads; ++i) filed += Upload(bodies[i % 2]);
    uploading = false;
  });
  int checks = 0;
  std::vector<std::string> told;
  while (uploading) {
    CountedReport report;
    const auto summary = data::CheckStore(Pictures().string(), rtl::kPrivateModes, true, report);
    EXPECT_EQ(summary.photographs + summary.found[std::size_t(data::StoreProblem::Busy)], 1u);
    for (const auto& line : report.told)
      if (!line.starts_with("busy ")) told.push_back(line);
    ++checks;
  }
  uploads.join();
  EXPECT_EQ(told, std::vector<std::string>{});
  EXPECT_GE(checks, 1);
  EXPECT_GE(filed, 1);
  for (const auto& message : display_.Messages())
    EXPECT_TRUE(message.ends_with("を作成できません。Device or resource busy")) << message;
  EXPECT_EQ(int(display_.Messages().size()), kUploads - filed);

  CountedReport last;
  EXPECT_TRUE(data::CheckStore(Pictures().string(), rtl::kPrivateModes, false, last).AllWell());
  EXPECT_EQ(last.told, std::vector<std::string>{});
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  const auto photograph = testing_support::ReadFileBytes((day / "a.jpg").string());
  const auto copies = imaging::MakeReducedCopies(photograph, 0, 0);
  EXPECT_EQ(testing_support::ReadFileBytes((day / "SamNail2/a.jpg").string()),
            std::vector<std::uint8_t>(copies.half.bytes().begin(), copies.half.bytes().end()));
  std::printf("%d uploads (%d filed) beside %d repairs\n", kUploads, filed, checks);
}

}  // namespace
}  // namespace data_tests
