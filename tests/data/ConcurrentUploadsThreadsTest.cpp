// Uploads at once to one data module: the ThreadSanitizer build runs these.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/data/PictureTransfer.h"

namespace data_tests {
namespace {

using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;

// Eight threads each file a differently named picture in the same day folder, so they meet only in
// the folders they share.
TEST_F(PictureTransferTest, ConcurrentUploadsToOneDayFolderAllStore) {
  const std::string picture = Base64Of(MakeJpeg(801, 601));
  constexpr int kUploads = 8;
  bool outcomes[kUploads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element of outcomes, and every element is read only after
      // the joins, so the array needs no lock.
      outcomes[i] = Upload(R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p)" + std::to_string(i) +
                           R"(.jpg","DECUBITUS_PICTURE":)" + picture);
    });
  for (auto& thread : threads) thread.join();
  for (bool outcome : outcomes) EXPECT_TRUE(outcome);
  // Two entries are shared by the day folder and three come with each stored picture: 8 uploads
  // give 26, and the single-name test below expects 5 for its one picture.
  EXPECT_EQ(Tree(Pictures() / "ID00000005/RS201803/29").size(), 2u + 3u * kUploads);
  EXPECT_TRUE(display_.Messages().empty());
}

TEST_F(PictureTransferTest, ConcurrentUploadsOfOneFileEachStoreOrAreToldTheFileIsBusy) {
  const auto jpeg = MakeJpeg(801, 601);
  const std::string picture = Base64Of(jpeg);
  constexpr int kUploads = 4;
  bool outcomes[kUploads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i)
    threads.emplace_back([&, i] {
      outcomes[i] = Upload(
          R"("PATIENT_ID":5,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" + picture);
    });
  for (auto& thread : threads) thread.join();
  const fs::path day = Pictures() / "ID00000005/RS201803/29";
  int stored = 0;
  for (bool outcome : outcomes) stored += outcome;
  EXPECT_GE(stored, 1);
  // Each upload that did not store left exactly one message, and each of those messages reports
  // the file as busy.
  EXPECT_EQ(int(display_.Messages().size()), kUploads - stored);
  for (auto& message : display_.Messages())
    EXPECT_TRUE(message.ends_with("を作成できません。Device or resource busy")) << message;
  // However many uploads stored, the file holds the whole picture, and its SamNail2 copy is 400 by
  // 300 for the 801 by 601 source.
  EXPECT_EQ(ReadFileBytes((day / "p.jpg").string()), jpeg);
  EXPECT_EQ(SizeOf(day / "SamNail2/p.jpg"), std::make_tuple(400, 300));
  EXPECT_EQ(Tree(day).size(), 5u);
}

}  // namespace
}  // namespace data_tests
