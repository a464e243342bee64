#include <sys/resource.h>

#include <fstream>
#include <string>

#include "tests/fault/FaultService.h"
#include "tests/fault/ProcessResources.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"

namespace fault {
namespace {

class OutOfMemory : public FaultService {};

std::uint64_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Lowers the process's address-space limit for as long as it lives.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_AS, &old_);
    rlimit tight = old_;
    tight.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_AS, &tight) == 0;
  }
  ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &old_); }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

// A body the system cannot give memory for, although the budget would allow it (as when the process runs
// under an address-space limit that its budget does not know of): that request is told to come back later,
// and the process and every later request go on.
TEST_F(OutOfMemory, ABodyTheSystemHasNoMemoryForFailsAloneAndTheServiceGoesOn) {
  if (kSanitizedMemory) GTEST_SKIP() << "the sanitizers reserve address space beyond any small limit";
  server_->SetActive(false);
  server_->SetMemoryBudget(std::size_t(64) << 30, 0);
  server_->SetActive(true);
  port_ = server_->ListeningPort();
  const std::string upload = R"({"Request":{"PATIENT_ID":7,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg",)"
                             R"("DECUBITUS_PICTURE":")" +
                             testing_support::EncodeBase64(testing_support::MakeJpeg(64, 64)) + "\"}}";

  testing_support::HttpAnswer refused;
  {
    AddressSpaceLimit limit(AddressSpaceInUse() + (std::uint64_t(96) << 20));
    ASSERT_TRUE(limit.set());
    refused = testing_support::SendRaw(
        port_, "POST /PictureTransfer HTTP/1.1\r\nHost: x\r\nContent-Length: 200000000\r\n\r\n");
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.count("retry-after"), 1u);

  EXPECT_EQ(testing_support::Send(port_, "POST", "/PictureTransfer", upload).body, "OK");
}

}  // namespace
}  // namespace fault
