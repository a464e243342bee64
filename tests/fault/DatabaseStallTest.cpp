#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtl/UniqueFd.h"
#include "tests/fault/FaultService.h"
#include "tests/support/DataModuleConnections.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/SecondSession.h"

namespace fault {
namespace {

using testing_support::Get;
using testing_support::HttpAnswer;

// What a client is told of a request refused as busy and of one given up at the time-out.
const std::string kBusy = "データベースが混み合っています";
const std::string kTimedOut = "データベースの問い合わせに失敗しました";

class DatabaseStall : public FaultService {
 protected:
  // What a client needs while one database stalls: the echo, an upload and the other database.
  void ExpectTheRestAnswered(const std::string& otherDatabaseTarget, const std::string& otherDatabaseAnswer) {
    EXPECT_EQ(Get(port_, "/ReverseString?Request=abc").body, R"({"Result":"cba"})");
    const std::string upload = R"({"Request":{"PATIENT_ID":7,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg",)"
                               R"("DECUBITUS_PICTURE":")" +
                               testing_support::EncodeBase64(testing_support::MakeJpeg(64, 64)) + "\"}}";
    EXPECT_EQ(testing_support::Send(port_, "POST", "/PictureTransfer", upload).body, "OK");
    const HttpAnswer other = Get(port_, otherDatabaseTarget);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, otherDatabaseAnswer);
  }
};

// Another session holds the ward table locked. Of twelve clients asking for the ward list, nine get in line
// for the wound database (one at it, eight waiting); the other three wait only until the line is seen not to
// move and are told that it is busy, and a request that comes once it is seen stalled is told so at once.
// Those in line fail with the time-out or, when their turn did not come in time, as busy. Meanwhile the echo,
// uploads and patient lookups are answered as ever, and once the lock is gone the list is answered again.
TEST_F(DatabaseStall, ALockedTableFailsOnlyItsOwnRequestsAndOnlyAFewWait) {
  const std::string wardList = Get(port_, "/WardKubunList").body;
  const std::string patient = Get(port_, "/PatientInfo?Request=1234").body;
  data::DataModuleConnections::BedSore(*module_).QueryTimeout = std::chrono::seconds(5);
  data::DataModuleConnections::BedSore(*module_)
      .Close();  // the server takes the time-out at the next connection

  testing_support::SecondSession holder("wound");
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE \"WardKubunTable\" IN ACCESS EXCLUSIVE MODE");

  constexpr int kClients = 12;
  constexpr int kInLine = 1 + data::DatabaseGate::kMaxWaiting;
  std::mutex mutex;
  std::vector<HttpAnswer> answers;  // in the order they arrived
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      HttpAnswer answer = Get(port_, "/WardKubunList");
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
    });
  auto arrived = [&] {
    std::lock_guard lock(mutex);
    return answers.size();
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (arrived() < kClients - kInLine && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  ExpectTheRestAnswered("/PatientInfo?Request=1234", patient);
  const HttpAnswer late = Get(port_, "/BedsoreBunruiList");
  EXPECT_NE(late.body.find(kBusy), std::string::npos) << late.body;
  // All of that was answered while those in line still waited: the first of them fails only at the time-out.
  const std::size_t answeredMeanwhile = arrived();

  for (auto& client : clients) client.join();
  EXPECT_EQ(answeredMeanwhile, std::size_t(kClients - kInLine));
  int busy = 0, timedOut = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const HttpAnswer& answer = answers[i];
    EXPECT_EQ(answer.status, 500) << answer.body;
    const bool isBusy = answer.body.find(kBusy) != std::string::npos;
    const bool isTimeOut = answer.body.find(kTimedOut) != std::string::npos;
    EXPECT_TRUE(isBusy || isTimeOut) << answer.body;
    if (i < std::size_t(kClients - kInLine)) {
      EXPECT_TRUE(isBusy) << answer.body;
    }
    busy += isBusy;
    timedOut += isTimeOut;
  }
  EXPECT_GE(timedOut, 1);
  EXPECT_GE(busy, kClients - kInLine);
  RecordProperty("timed_out", timedOut);
  RecordProperty("busy", busy);

  holder.Run("ROLLBACK");
  EXPECT_EQ(Get(port_, "/WardKubunList").body, wardList);
}

// Another session holds the ward and part-group tables locked. A ward list comes first and waits at the
// connection for its answer; a part-group list comes next and waits in line behind it; a part list (a table
// nobody locked) comes last. Each request has the query time-out from its arrival, its wait for its turn
// included: when the first fails at the time-out, the second has only what is left of its own and fails with
// the time-out soon after, so that the part list still gets its turn within its deadline and is answered.
// (Had the second been given a time-out of its own once its turn came, it would have held the connection for
// a whole time-out more, and the part list would have failed as busy.)
TEST_F(DatabaseStall, ARequestInLineHasOnlyWhatIsLeftOfItsDeadline) {
  const std::string partList = Get(port_, "/BedsoreKubunList?Request=1").body;
  constexpr auto kQueryTimeout = std::chrono::seconds(5);
  data::DataModuleConnections::BedSore(*module_).QueryTimeout = kQueryTimeout;
  data::DataModuleConnections::BedSore(*module_)
      .Close();  // the server takes the time-out at the next connection

  testing_support::SecondSession holder("wound");
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE \"WardKubunTable\", \"PartGroupTable\" IN ACCESS EXCLUSIVE MODE");

  const auto ask = [this](std::string target) {
    return std::async(std::launch::async, [this, target] { return Get(port_, target); });
  };
  auto ward = ask("/WardKubunList");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // so that it is first at the connection
  auto group = ask("/BedsoreBunruiList");
  // The part list comes when its deadline outlasts the first two's by a few seconds, and falls well within
  // a time-out of its own after the second's turn.
  std::this_thread::sleep_for(kQueryTimeout * 7 / 10);
  auto part = ask("/BedsoreKubunList?Request=1");

  const HttpAnswer wardAnswer = ward.get(), groupAnswer = group.get(), partAnswer = part.get();
  EXPECT_EQ(wardAnswer.status, 500);
  EXPECT_NE(wardAnswer.body.find(kTimedOut), std::string::npos) << wardAnswer.body;
  EXPECT_EQ(groupAnswer.status, 500);
  EXPECT_NE(groupAnswer.body.find(kTimedOut), std::string::npos) << groupAnswer.body;
  EXPECT_EQ(partAnswer.status, 200) << partAnswer.body;
  EXPECT_EQ(partAnswer.body, partList);
  holder.Run("ROLLBACK");
}

// The patient database's server takes connections and never says a word: a patient lookup fails once the
// connection attempt times out, and the lists, the echo and uploads are answered meanwhile.
TEST_F(DatabaseStall, ADatabaseServerThatNeverAnswersFailsOnlyItsOwnRequests) {
  const std::string wardList = Get(port_, "/WardKubunList").body;
  // A listening socket that nothing ever reads from: the kernel completes each connection, then silence.
  rtl::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(testing_support::PgCluster::Shared().Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2
  ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.Get(), 16), 0);
  data::DataModuleConnections::PatientDB(*module_).Settings.server = "127.0.0.2";
  data::DataModuleConnections::PatientDB(*module_).Close();

  auto lookup = std::async(std::launch::async, [&] { return Get(port_, "/PatientInfo?Request=1234"); });
  ExpectTheRestAnswered("/WardKubunList", wardList);
  EXPECT_EQ(lookup.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const HttpAnswer answer = lookup.get();
  EXPECT_EQ(answer.status, 500);
  // The connect time-out: the client is told the part, not the server's address.
  EXPECT_NE(answer.body.find("データベースに接続できません (障害番号 "), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("127.0.0.2"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace fault
