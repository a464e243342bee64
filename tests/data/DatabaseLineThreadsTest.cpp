// Requests at once to one data module's database line: the ThreadSanitizer build runs these.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "data/DatabaseGate.h"
#include "pg/EDatabaseError.h"
#include "rtl/JsonText.h"
#include "tests/data/DataModuleDatabase.h"
#include "tests/support/DataModuleConnections.h"
#include "tests/support/SecondSession.h"

namespace data_tests {
namespace {

// Requests that come while a connection is in use wait in line and are run together; each must still get the
// answer to its own question. Several threads ask at once, for lists and patients with different values, and
// every answer is compared with the one asked alone.
TEST_F(DataModuleDatabase, ConcurrentRequestsServedTogetherEachGetTheirOwnAnswer) {
  auto module = Create("wound", "patient");
  std::vector<std::function<std::string()>> questions = {
      [&] { return rtl::JsonText(module->GetWardKubunList()); },
      [&] { return rtl::JsonText(module->GetBedsoreBunruiList()); },
  };
  for (std::int32_t group : {3, 1, 0, 2, -1})
    questions.push_back([&, group] { return rtl::JsonText(module->GetBedsoreKubunList(group)); });
  for (std::int32_t patient : {1234, 2, 3, 4, 0, 99})
    questions.push_back([&, patient] { return rtl::JsonText(module->GetPatientInfo(patient)); });
  std::vector<std::string> answers;
  for (const auto& question : questions) answers.push_back(question());

  // No more threads than the line holds, so that none is ever told the database is busy.
  constexpr int kThreads = 1 + data::DatabaseGate::kMaxWaiting, kQuestionsPerThread = 60;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kQuestionsPerThread; ++i) {
        // Half the threads ask the same questions in the same order, so that one answer is often shared by
        // requests that asked the same, and read by their threads at once.
        const std::size_t which = std::size_t(t % 2 == 0 ? i : t * 7 + i) % questions.size();
        try {
          if (questions[which]() != answers[which]) ++wrong[std::size_t(t)];
        } catch (const std::exception& failure) {
          ADD_FAILURE() << failure.what();
          ++wrong[std::size_t(t)];
        }
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[std::size_t(t)], 0) << "thread " << t;
}

// Another session holds the ward table locked, and three requests for the ward list are due 1, 2 and 4 s from
// now. The first, at the connection, fails with the time-out at its deadline, and its statement is given up;
// the second, next in line, sends its run with the third's (they ask the same, so one statement serves both)
// and fails at its own deadline, not at the first's; the statement goes on for the third, which is answered
// once the lock is gone, at 3 s.
TEST_F(DataModuleDatabase, EachRequestIsAnsweredByItsOwnDeadlineAndAStatementGoesOnForThoseWhoWait) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto module = Create("wound", "patient");
  const std::string wardList = rtl::JsonText(module->GetWardKubunList());
  constexpr auto kQueryTimeout = 4s;
  data::DataModuleConnections::BedSore(*module).QueryTimeout = kQueryTimeout;
  testing_support::SecondSession holder("wound");
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE \"WardKubunTable\" IN ACCESS EXCLUSIVE MODE");

  struct Outcome {
    std::string answer;
    Clock::duration at;
  };
  const Clock::time_point start = Clock::now();
  const auto ask = [&](Clock::duration due) {
    Outcome outcome;
    try {
      // A request that arrived the query time-out before it is due.
      outcome.answer = rtl::JsonText(module->GetWardKubunList(start + due - kQueryTimeout));
    } catch (const pg::EDatabaseError& failure) {
      outcome.answer = failure.what();
    }
    outcome.at = Clock::now() - start;
    return outcome;
  };
  auto first = std::async(std::launch::async, ask, 1s);
  std::this_thread::sleep_for(200ms);
  auto second = std::async(std::launch::async, ask, 2s);
  std::this_thread::sleep_for(200ms);
  auto third = std::async(std::launch::async, ask, 4s);
  std::this_thread::sleep_until(start + 3s);
  holder.Run("ROLLBACK");

  const std::string timedOut = "the database server gave no answer within 4 s";
  const Outcome a = first.get();
  EXPECT_EQ(a.answer.substr(0, timedOut.size()), timedOut) << a.answer;
  EXPECT_GE(a.at, 1s);
  EXPECT_LT(a.at, 2s);
  const Outcome b = second.get();
  EXPECT_EQ(b.answer.substr(0, timedOut.size()), timedOut) << b.answer;
  EXPECT_GE(b.at, 2s) << "failed with the request before it";
  EXPECT_LT(b.at, 3s);
  const Outcome c = third.get();
  EXPECT_EQ(c.answer, wardList);
  EXPECT_GE(c.at, 3s);
}

}  // namespace
}  // namespace data_tests
