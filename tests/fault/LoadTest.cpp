#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/ConnectionThreads.h"
#include "tests/fault/FaultService.h"
#include "tests/fault/ProcessResources.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"

namespace fault {
namespace {

using testing_support::Get;
using testing_support::HttpAnswer;

struct Mixed {
  std::string request;  // the whole request, or empty for an upload of the fixture's picture
  int status;
  std::string body;  // expected exactly; for a 500 a part of the error page
};

class Load : public FaultService {
 protected:
  // Sends `count` requests from the mix, `concurrent` at a time, and counts the answers that are not as
  // expected. Each upload goes under a file name of its own, so none meets another one's file.
  int Run(const std::vector<Mixed>& mix, const std::string& uploadBody, int count, int concurrent,
          int round) {
    std::atomic<int> next = 0, wrong = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < concurrent; ++c)
      clients.emplace_back([&] {
        for (int i = next++; i < count; i = next++) {
          const Mixed& item = mix[std::size_t(i) % mix.size()];
          std::string request = item.request;
          if (request.empty()) {
            std::string body = uploadBody;
            body.replace(body.find("{NAME}"), 6, std::to_string(round) + "-" + std::to_string(i) + ".jpg");
            request = "POST /PictureTransfer HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
          }
          const HttpAnswer answer = testing_support::SendRaw(port_, request);
          const bool right = answer.status == item.status &&
                             (item.status == 500 ? answer.body.find(item.body) != std::string::npos
                                                 : answer.body == item.body);
          if (!right) {
            ++wrong;
            ADD_FAILURE() << (item.request.empty() ? "upload" : item.request.substr(0, 60)) << " → "
                          << answer.statusLine << " " << answer.body;
          }
        }
      });
    for (auto& client : clients) client.join();
    return wrong;
  }
};

// Two thousand mixed requests, thirty-two at a time, every answer checked, twice: both rounds leave the
// process with the open files it had before and no more threads than the service's cache of idle connection
// threads can hold, and after the first round (which fills that cache and the allocator's arenas) the second
// leaves the resident size within a small margin.
TEST_F(Load, TwoThousandMixedRequestsAreAllAnsweredRightlyAndLeaveNothingBehind) {
  const auto jpeg = testing_support::MakeJpeg(160, 120);
  const std::string upload = R"({"Request":{"PATIENT_ID":"8","STUDY_DATE":"2018/03/29 10:15:00",)"
                             R"("DECUBITUS_BUNRUI":"b","DECUBITUS_KUBUN":"k","FILE_NAME":"{NAME}",)"
                             R"("DECUBITUS_PICTURE":")" +
                             testing_support::EncodeBase64(jpeg) + "\"}}";
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  const std::size_t filesAtStart = CurrentResources().openFiles;
  const std::string wardList = Get(port_, "/WardKubunList").body;
  const std::string parts = Get(port_, "/BedsoreKubunList?Request=3").body;
  const std::string patient = Get(port_, "/PatientInfo?Request=1234").body;
  ASSERT_NE(patient.find("1234"), std::string::npos);

  std::vector<Mixed> mix = {
      {get("/ReverseString?Request=%E3%81%82bc"), 200, R"({"Result":"cbあ"})"},
      {get("/WardKubunList"), 200, wardList},
      {get("/BedsoreKubunList?Request=3"), 200, parts},
      {get("/patientinfo?request=1234"), 200, patient},
      {get("/PatientInfo?Request=%ZZ"), 500, "Internal Application Error"},
      {"HEAD /WardKubunList HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"GET /WardKubunList HTTP/1.1\r\n\r\n", 400, ""},
      {"", 200, "OK"},
  };

  constexpr int kCount = 2000, kConcurrent = 32;
  auto round = [&](int number) { return Run(mix, upload, kCount, kConcurrent, number); };

  // The service closes its side of a connection once the client has closed it after the answer.
  WaitForOpenFilesAtMost(filesAtStart);
  const ProcessResources before = CurrentResources();
  EXPECT_EQ(round(1), 0);
  display_.Clear();  // keeps its room for the next round
  // The service closes a connection once its client has closed it too, a moment after the last answer.
  WaitForOpenFilesAtMost(before.openFiles);
  const ProcessResources warm = CurrentResources();
  EXPECT_EQ(round(2), 0);
  display_.Clear();
  const ProcessResources after = CurrentResources();

  EXPECT_EQ(WaitForOpenFilesAtMost(warm.openFiles), warm.openFiles);
  EXPECT_EQ(warm.openFiles, before.openFiles);
  // The service keeps the threads of finished connections for later ones, as many as were ever busy at once:
  // each client has at most one connection being served and one whose thread has closed it but not yet gone
  // back to the cache, besides the threads waiting for the next. A thread kept per request would be
  // thousands.
  const std::size_t threadBound =
      before.threads + std::size_t(2 * kConcurrent) + http::ConnectionThreads::WaitingThreads();
  EXPECT_LE(warm.threads, threadBound);
  EXPECT_LE(after.threads, threadBound);
  RecordProperty("threads_before", int(before.threads));
  RecordProperty("threads_warm", int(warm.threads));
  RecordProperty("threads_after", int(after.threads));
  RecordProperty("rss_kib_warm", int(warm.residentKiB));
  RecordProperty("rss_kib_after", int(after.residentKiB));
  if (!kSanitizedMemory) {
    // glibc keeps freed memory in per-thread arenas, and a cached thread may serve its next request from
    // another arena than before: some growth is allocator slack. Keeping the body (about 13 KB) or the
    // decoded rows of each of the 250 uploads of a round would add well over 3 MiB.
    EXPECT_LE(after.residentKiB, warm.residentKiB + 3 * 1024);
  }
}

}  // namespace
}  // namespace fault
