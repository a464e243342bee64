/*
 * Checks the Prometheus text that ServiceMetrics produces. The test publishes request, database
 * and status events into one ServiceMetrics built for fixed action and connection names, then
 * passes connection counters to Text. It looks for whole expected lines, and finally has promtool
 * validate the text. Events must be published before Text is called, since Text reports the totals
 * gathered so far.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ops/ServiceMetrics.h"
#include "tests/support/ScratchFolder.h"

namespace {

using namespace std::chrono_literals;

// These are the actions and connections given to the constructor, and each gets its series even
// with no events, as the count lines at 0 for PictureTransfer and BedSore show.
constexpr std::array<std::string_view, 2> kActions = {"WardKubunList", "PictureTransfer"};
constexpr std::array<std::string_view, 2> kDatabases = {"BedSore", "PatientDB"};

// Matches a line only with its newline after it, so a line ending "} 1" does not also match one
// ending "} 10".
bool Contains(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

// What a dashboard reads: a histogram of request durations per action with cumulative buckets whose bounds
// read as written, database statement durations per connection, every status answered (those shown from the
// start at 0), the memory for bodies and its waits, the program's version; all of it as promtool accepts it.
TEST(ServiceMetrics, HistogramsStatusesMemoryAndVersionForADashboard) {
  ops::ServiceMetrics metrics(kActions, kDatabases);
  // Four WardKubunList requests: 3 ms falls in the 0.005 bucket, the two of 40 ms reach 0.05, and
  // 2000 ms first counts at 2.5, so the sum is 0.003+0.04+0.04+2 = 2.083 s.
  for (auto elapsed : {3ms, 40ms, 40ms, 2000ms}) {
    metrics.Publish(events::RequestBegun{});
    metrics.Publish(events::RequestServed{"WardKubunList", "BedSore", 200, 0, elapsed});
  }
  // 700 µs is counted from the 0.001 bound up, while 31 s is past the 30 bound, so only +Inf
  // reaches 2.
  metrics.Publish(events::DatabaseQuery{"PatientDB", 700us});
  metrics.Publish(events::DatabaseQuery{"PatientDB", 31s});
  // 503 is never published yet is expected at 0, and 418, published once, is expected too.
  for (int status : {200, 413, 418}) metrics.Publish(events::Answered{status});
  ops::ServiceMetrics::Connections connections;
  // 400u << 20 is 419430400 bytes and 97u << 20 is 101711872, the values expected in the limit and
  // in_use lines.
  connections.bodyMemory = 400u << 20;
  connections.bodyMemoryInUse = 97u << 20;
  connections.bodyMemoryWaiting = 2;
  connections.bodyMemoryWaits = 5;
  const std::string text = metrics.Text(connections);

  for (const char* line : {
           "bedsore_request_duration_seconds_bucket{action=\"WardKubunList\",le=\"0.0025\"} 0",
           "bedsore_request_duration_seconds_bucket{action=\"WardKubunList\",le=\"0.005\"} 1",
           "bedsore_request_duration_seconds_bucket{action=\"WardKubunList\",le=\"0.05\"} 3",
           "bedsore_request_duration_seconds_bucket{action=\"WardKubunList\",le=\"1\"} 3",
           "bedsore_request_duration_seconds_bucket{action=\"WardKubunList\",le=\"2.5\"} 4",
           "bedsore_request_duration_seconds_bucket{action=\"WardKubunList\",le=\"+Inf\"} 4",
           "bedsore_request_duration_seconds_sum{action=\"WardKubunList\"} 2.083",
           "bedsore_request_duration_seconds_count{action=\"WardKubunList\"} 4",
           "bedsore_request_duration_seconds_count{action=\"PictureTransfer\"} 0",
           "bedsore_database_query_duration_seconds_bucket{connection=\"PatientDB\",le=\"0.0005\"} 0",
           "bedsore_database_query_duration_seconds_bucket{connection=\"PatientDB\",le=\"0.001\"} 1",
           "bedsore_database_query_duration_seconds_bucket{connection=\"PatientDB\",le=\"30\"} 1",
           "bedsore_database_query_duration_seconds_bucket{connection=\"PatientDB\",le=\"+Inf\"} 2",
           "bedsore_database_query_duration_seconds_count{connection=\"BedSore\"} 0",
           "bedsore_upload_duration_seconds_bucket{le=\"0.05\"} 0",
           "bedsore_responses_total{status=\"200\"} 1",
           "bedsore_responses_total{status=\"413\"} 1",
           "bedsore_responses_total{status=\"503\"} 0",
           "bedsore_responses_total{status=\"418\"} 1",
           "bedsore_body_memory_bytes{state=\"limit\"} 419430400",
           "bedsore_body_memory_bytes{state=\"in_use\"} 101711872",
           "bedsore_body_memory_waiting 2",
           "bedsore_body_memory_waits_total 5",
           "bedsore_build_info{version=\"1.0.0\"} 1",
       })
    EXPECT_TRUE(Contains(text, line)) << line << "\n" << text;
  // A bound such as 0.0005 must come out as written, not as 5e-04 or padded with trailing zeros.
  for (const char* unlike : {"0000000", "e-0"})
    EXPECT_EQ(text.find(unlike), std::string::npos) << "a bound written otherwise than given\n" << text;

  const testing_support::ScratchFolder scratch("ServiceMetrics");
  const std::filesystem::path file = scratch.Path() / "metrics.txt";
  std::ofstream(file) << text;
  // The path is quoted for the shell that popen runs, and 2>&1 folds promtool's complaints into
  // what is read back for the failure message.
  const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* promtool = ::popen(command.c_str(), "r");
  ASSERT_NE(promtool, nullptr);
  std::string said;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, promtool)) > 0;) said.append(buffer, n);
  // pclose returns a wait status, so success needs both a normal exit and exit code 0.
  const int status = ::pclose(promtool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
}

}  // namespace
