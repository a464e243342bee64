#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/FaultService.h"
#include "tests/support/HttpClient.h"

namespace fault {
namespace {

using testing_support::Get;
using testing_support::PgCluster;

enum class Phase { kUp, kDown, kUpAgain };

struct Outcome {
  Phase startedIn, endedIn;
  std::string target;
  int status;
  std::string body;
};

class DatabaseOutage : public FaultService {};

// Clients keep asking for the lists, a patient and the echo while the database server goes away and comes
// back. While it is away every database answer is the error page and the echo is unaffected; once it is back
// every answer is right again, with the same service and the same data module.
TEST_F(DatabaseOutage, TheDatabaseGoingAwayUnderLoadGives500AndRightAnswersOnceItIsBack) {
  const std::vector<std::string> targets = {"/WardKubunList", "/BedsoreKubunList?Request=3",
                                            "/PatientInfo?Request=1234", "/ReverseString?Request=abc"};
  std::map<std::string, std::string> expected;
  for (const auto& target : targets) {
    auto answer = Get(port_, target);
    ASSERT_EQ(answer.status, 200) << target << answer.body;
    expected[target] = answer.body;
  }

  std::atomic<Phase> phase = Phase::kUp;
  std::atomic<bool> stop = false;
  std::atomic<int> answeredDown = 0, answeredUpAgain = 0;
  constexpr int kClients = 8;
  std::vector<std::vector<Outcome>> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (std::size_t i = std::size_t(c); !stop; ++i) {
        const std::string& target = targets[i % targets.size()];
        const Phase startedIn = phase;
        auto answer = Get(port_, target);
        const Phase endedIn = phase;
        if (startedIn == Phase::kDown && endedIn == Phase::kDown) ++answeredDown;
        if (startedIn == Phase::kUpAgain) ++answeredUpAgain;
        outcomes[std::size_t(c)].push_back({startedIn, endedIn, target, answer.status, answer.body});
      }
    });
  }
  // Generous limits only keep a broken service from hanging the test; nothing here is timed.
  auto waitFor = [](std::atomic<int>& counter, int count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (counter < count && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PgCluster::Shared().Stop();
  phase = Phase::kDown;
  waitFor(answeredDown, 200);
  PgCluster::Shared().Start();  // returns once the server takes connections
  phase = Phase::kUpAgain;
  waitFor(answeredUpAgain, 200);
  stop = true;
  for (auto& client : clients) client.join();

  const std::string password = PgCluster::Shared().Password();
  std::map<Phase, int> databaseFailures, echoes;
  int rightAfterStart = 0;
  for (const auto& ofClient : outcomes) {
    for (const Outcome& outcome : ofClient) {
      const bool echo = outcome.target.starts_with("/ReverseString");
      const bool right = outcome.status == 200 && outcome.body == expected[outcome.target];
      const bool failed = outcome.status == 500 &&
                          outcome.body.find("Internal Application Error") != std::string::npos &&
                          outcome.body.find(password) == std::string::npos;
      // Every answer is either the right one or the error page, never a wrong body or a dropped connection.
      EXPECT_TRUE(right || failed) << outcome.target << " " << outcome.status << " " << outcome.body;
      if (echo) {
        EXPECT_TRUE(right) << outcome.body;
        ++echoes[outcome.startedIn];
      } else if (outcome.startedIn == Phase::kDown && outcome.endedIn == Phase::kDown) {
        EXPECT_TRUE(failed) << outcome.target << " " << outcome.body;
        ++databaseFailures[Phase::kDown];
      } else if (outcome.startedIn == Phase::kUpAgain) {
        EXPECT_TRUE(right) << outcome.target << " " << outcome.status << " " << outcome.body;
        rightAfterStart += right;
      }
    }
  }
  EXPECT_GT(databaseFailures[Phase::kDown], 0);
  EXPECT_GT(echoes[Phase::kDown], 0);
  EXPECT_GT(rightAfterStart, 100);
  RecordProperty("database_answers_while_down", databaseFailures[Phase::kDown]);
  RecordProperty("right_answers_after_start", rightAfterStart);
}

}  // namespace
}  // namespace fault
