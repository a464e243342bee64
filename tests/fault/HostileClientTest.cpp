#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/FaultService.h"
#include "tests/fault/ProcessResources.h"
#include "tests/fault/RawClient.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"

namespace fault {
namespace {

using testing_support::Get;

const std::string kAnswerOfAbc = R"({"Result":"cba"})";

// Runs `each(i)` for i in [0, count) on `threads` threads.
template <typename Each>
void InParallel(int count, int threads, Each each) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      for (int i = t; i < count; i += threads) each(i);
    });
  for (auto& thread : running) thread.join();
}

class HostileClients : public FaultService {};

// Clients that go away in the middle of a body (ending the stream or resetting it), right after the request
// (so the answer meets a reset connection), or after the first bytes of an answer: the service answers the
// next client as before, and every connection they left is closed.
TEST_F(HostileClients, ClientsThatLeaveMidBodyOrMidAnswerLeaveNothingBehind) {
  const std::size_t filesBefore = CurrentResources().openFiles;
  ASSERT_EQ(Get(port_, "/ReverseString?Request=abc").body, kAnswerOfAbc);
  // The service closes its side of a connection once the client has closed it after the answer.
  WaitForOpenFilesAtMost(filesBefore);

  const std::string upload = R"({"Request":{"PATIENT_ID":7,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg",)"
                             R"("DECUBITUS_PICTURE":")" +
                             testing_support::EncodeBase64(testing_support::MakeJpeg(64, 64)) + "\"}}";
  const std::string uploadHead =
      "POST /PictureTransfer HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) +
      "\r\n\r\n";
  // An echo answer of about 16 KB, more than the small receive buffer takes at once.
  const std::string longEcho =
      "GET /ReverseString?Request=" + std::string(16000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string patient = "GET /PatientInfo?Request=1234 HTTP/1.1\r\nHost: x\r\n\r\n";

  constexpr int kEachKind = 60;
  const std::vector<void (*)(std::uint16_t, const std::string&, const std::string&, const std::string&,
                             const std::string&)>
      kinds = {
          // mid-body, stream ended
          [](std::uint16_t port, const std::string& head, const std::string& body, const std::string&,
             const std::string&) {
            RawClient client(port);
            client.Send(head + body.substr(0, body.size() / 2));
            client.HalfClose();
            client.ReceiveSome(5000);  // the server closes without an answer
          },
          // mid-body, reset
          [](std::uint16_t port, const std::string& head, const std::string& body, const std::string&,
             const std::string&) {
            RawClient client(port);
            client.Send(head + body.substr(0, body.size() / 3));
            client.Reset();
          },
          // whole request, reset before the answer
          [](std::uint16_t port, const std::string& head, const std::string& body, const std::string&,
             const std::string& patientRequest) {
            {
              RawClient client(port);
              client.Send(head + body);
              client.Reset();
            }
            RawClient client(port);
            client.Send(patientRequest);
            client.Reset();
          },
          // reset after the first bytes of a long answer
          [](std::uint16_t port, const std::string&, const std::string&, const std::string& echo,
             const std::string&) {
            RawClient client(port, 1024);
            client.Send(echo);
            client.ReceiveSome(5000);
            client.Reset();
          },
      };
  InParallel(kEachKind * int(kinds.size()), 8, [&](int i) {
    kinds[std::size_t(i) % kinds.size()](port_, uploadHead, upload, longEcho, patient);
  });

  // Connections whose client has gone are closed as the server notices.
  EXPECT_LE(WaitForOpenFilesAtMost(filesBefore), filesBefore);
  EXPECT_EQ(Get(port_, "/ReverseString?Request=abc").body, kAnswerOfAbc);
  // Under another name: an upload of a client that reset after sending it whole may still be filing p.jpg
  // (its connection can be accepted after the count above), and a second writer of one file gets "NG".
  std::string another = upload;
  another.replace(another.find("p.jpg"), 5, "q.jpg");
  const auto whole = testing_support::Send(port_, "POST", "/PictureTransfer", another);
  EXPECT_EQ(whole.body, "OK");
  EXPECT_EQ(Get(port_, "/PatientInfo?Request=1234").status, 200);
}

// Five hundred connections that send nothing or half a head and then wait: each holds a thread of the
// service, and ordinary clients are still answered, rightly, meanwhile.
TEST_F(HostileClients, FiveHundredIdleConnectionsDoNotKeepOrdinaryClientsWaiting) {
  const std::size_t filesBefore = CurrentResources().openFiles;
  const std::string wardList = Get(port_, "/WardKubunList").body;
  // The service closes its side of a connection once the client has closed it after the answer.
  WaitForOpenFilesAtMost(filesBefore);

  // Opened ten at a time, each ten accepted before the next: the listening socket queues no more than 15
  // connections that are not yet accepted, and a connection beyond those waits for the client's second SYN,
  // a second later.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 500; ++i) {
    // From two addresses, each under its limit of connections.
    idle.push_back(std::make_unique<RawClient>(port_, 0, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    if (i % 2 == 1) idle.back()->Send("GET /WardKubunList HTTP/1.1\r\nHost: x\r\n");  // no end of head
    if (i % 10 == 9) WaitForOpenFilesAtLeast(filesBefore + 2 * std::size_t(i + 1));
  }

  constexpr int kRequests = 200;
  std::vector<double> milliseconds(kRequests);
  std::vector<int> wrong(kRequests, 0);
  InParallel(kRequests, 4, [&](int i) {
    const auto start = std::chrono::steady_clock::now();
    const bool ward = i % 2 == 0;
    auto answer = Get(port_, ward ? "/WardKubunList" : "/ReverseString?Request=abc");
    milliseconds[std::size_t(i)] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    wrong[std::size_t(i)] = answer.status != 200 || answer.body != (ward ? wardList : kAnswerOfAbc);
  });
  EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 1), 0);
  // The idle connections are all still open on the service's side.
  EXPECT_GE(CurrentResources().openFiles, filesBefore + 2 * 500);

  std::sort(milliseconds.begin(), milliseconds.end());
  RecordProperty("median_ms", std::to_string(milliseconds[kRequests / 2]));
  RecordProperty("p95_ms", std::to_string(milliseconds[kRequests * 95 / 100]));
  RecordProperty("max_ms", std::to_string(milliseconds.back()));

  idle.clear();
  EXPECT_LE(WaitForOpenFilesAtMost(filesBefore), filesBefore);
}

}  // namespace
}  // namespace fault
