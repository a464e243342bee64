// Requests at once to one data module's database line: the ThreadSanitizer build runs these.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data/DatabaseGate.h"
#include "rtl/JsonText.h"
#include "tests/data/DataModuleDatabase.h"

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

}  // namespace
}  // namespace data_tests
