#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "data/ConnectionHealth.h"
#include "host/EventFanOut.h"
#include "ops/Journal.h"
#include "ops/JournalDisplay.h"
#include "ops/RefusalJournal.h"
#include "ops/ServiceMetrics.h"
#include "rtl/UniqueFd.h"
#include "web/WebModule1.h"

namespace {

using Clock = ops::RefusalJournal::Clock;

// A journal writing into a pipe, whose lines the test reads back.
class JournalPipe {
 public:
  JournalPipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) == 0) {
      readEnd_.Reset(fds[0]);
      writeEnd_.Reset(fds[1]);
      // Room for every line a test writes.
      ::fcntl(writeEnd_.Get(), F_SETPIPE_SZ, 1 << 20);
    }
  }
  int WriteEnd() const { return writeEnd_.Get(); }
  // The lines written since the last call.
  std::vector<std::string> Lines() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd_.Get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, std::size_t(n));
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

 private:
  rtl::UniqueFd readEnd_, writeEnd_;
};

class RefusalJournalTest : public testing::Test {
 protected:
  void Advance(Clock::duration by) { now += by; }

  JournalPipe pipe;
  ops::Journal journal{pipe.WriteEnd()};
  Clock::time_point now = Clock::time_point() + std::chrono::hours(24);
  ops::RefusalJournal refusals{journal, [this] { return now; }};
};

// One line per cause and client and minute; the next one tells how many were not written in between. Another
// client, or another cause, has lines of its own.
TEST_F(RefusalJournalTest, OneLinePerCauseAndClientAndMinute) {
  for (int i = 0; i < 5; ++i) refusals.Report("browser", "10.1.4.23");
  refusals.Report("browser", "10.1.4.24");
  refusals.Report("host", "10.1.4.23");
  refusals.Report("browser", "2001:db8::7");
  EXPECT_EQ(pipe.Lines(),
            (std::vector<std::string>{"<4>要求を拒否しました cause=browser client=10.1.4.23",
                                      "<4>要求を拒否しました cause=browser client=10.1.4.24",
                                      "<4>要求を拒否しました cause=host client=10.1.4.23",
                                      "<4>要求を拒否しました cause=browser client=2001:db8::7"}));

  // Just under a minute after the first line: still counted only.
  Advance(std::chrono::seconds(59));
  refusals.Report("browser", "10.1.4.23");
  EXPECT_EQ(pipe.Lines(), std::vector<std::string>{});
  Advance(std::chrono::seconds(1));
  refusals.Report("browser", "10.1.4.23");
  refusals.Report("browser", "10.1.4.23");
  refusals.Report("browser", "10.1.4.24");
  EXPECT_EQ(pipe.Lines(), (std::vector<std::string>{"<4>要求を拒否しました cause=browser client=10.1.4.23 "
                                                    "(前回の記録以降に記録しなかった同じ拒否 5 件)",
                                                    "<4>要求を拒否しました cause=browser client=10.1.4.24"}));
  // The minute counts from the last line written.
  Advance(std::chrono::seconds(30));
  refusals.Report("browser", "10.1.4.23");
  EXPECT_EQ(pipe.Lines(), std::vector<std::string>{});
}

// Many clients refused in one minute (addresses are cheap in IPv6) write a bounded number of lines, then one
// that says the rest is only counted; the next minute writes again.
TEST_F(RefusalJournalTest, LinesOfAMinuteAreBoundedWhateverTheNumberOfClients) {
  constexpr std::size_t kMax = ops::RefusalJournal::kMaxLinesPerMinute;
  for (std::size_t i = 0; i < 3 * kMax; ++i)
    refusals.Report("client-not-allowed", "2001:db8::" + std::to_string(i));
  std::vector<std::string> lines = pipe.Lines();
  ASSERT_EQ(lines.size(), kMax + 1);
  EXPECT_EQ(lines[kMax - 1],
            "<4>要求を拒否しました cause=client-not-allowed client=2001:db8::" + std::to_string(kMax - 1));
  EXPECT_EQ(
      lines[kMax],
      "<4>拒否が多いため、この1分間のほかの拒否は記録しません (件数は /metrics の bedsore_refusals_total)");
  EXPECT_LE(refusals.Kept(), kMax);

  Advance(std::chrono::minutes(1));
  refusals.Report("client-not-allowed", "2001:db8::0");
  refusals.Report("client-not-allowed", "2001:db8::" + std::to_string(2 * kMax));
  EXPECT_EQ(pipe.Lines(),
            (std::vector<std::string>{"<4>要求を拒否しました cause=client-not-allowed client=2001:db8::0",
                                      "<4>要求を拒否しました cause=client-not-allowed client=2001:db8::" +
                                          std::to_string(2 * kMax)}));
}

// However long it runs, the pairs remembered are bounded: the one whose line is oldest is forgotten first, so
// that its next refusal is written at once.
TEST_F(RefusalJournalTest, RemembersABoundedNumberOfPairs) {
  constexpr std::size_t kKept = ops::RefusalJournal::kMaxKept;
  constexpr std::size_t kPerMinute = ops::RefusalJournal::kMaxLinesPerMinute;
  for (std::size_t i = 0; i < kKept + 2 * kPerMinute; ++i) {
    if (i % kPerMinute == 0) Advance(std::chrono::minutes(1));
    refusals.Report("browser", "client-" + std::to_string(i));
    // client-0 is refused twice: the second goes unwritten, to be told of on its next line.
    if (i == 0) refusals.Report("browser", "client-0");
  }
  EXPECT_EQ(refusals.Kept(), kKept);
  EXPECT_EQ(pipe.Lines().size(), kKept + 2 * kPerMinute);
  // client-0 has been forgotten, with its unwritten refusal (the metrics have counted it); the last one is
  // remembered, and its minute is not over.
  Advance(std::chrono::minutes(1));
  const std::string last = "client-" + std::to_string(kKept + 2 * kPerMinute - 1);
  refusals.Report("browser", last);
  Advance(std::chrono::seconds(1));
  refusals.Report("browser", "client-0");
  refusals.Report("browser", last);
  EXPECT_EQ(pipe.Lines(), (std::vector<std::string>{"<4>要求を拒否しました cause=browser client=" + last,
                                                    "<4>要求を拒否しました cause=browser client=client-0"}));
  EXPECT_EQ(refusals.Kept(), kKept);
}

// A refusal the service publishes reaches the journal and the metrics, where every cause the service knows is
// shown from the start.
TEST(ServiceEventsRefusals, CountedInTheMetricsByCauseAndJournalled) {
  JournalPipe pipe;
  ops::Journal journal(pipe.WriteEnd());
  ops::JournalDisplay journalDisplay(journal, "test");
  ops::ServiceMetrics metrics(web::ActionNames(), data::kConnectionNames, web::kRefusalCauses);
  host::EventFanOut published({&journalDisplay, &metrics});

  const std::string before = metrics.Text({});
  for (const char* cause :
       {"browser", "host", "client-not-allowed", "connections-per-client", "proxy-header", "body-too-large",
        "memory", "modules-busy", "no-thread", "no-descriptor", "patient-reads"})
    EXPECT_NE(before.find("bedsore_refusals_total{cause=\"" + std::string(cause) + "\"} 0\n"),
              std::string::npos)
        << cause;

  published.Publish(events::Refused{"browser", "10.1.4.23"});
  published.Publish(events::Refused{"browser", "10.1.4.23"});
  published.Publish(events::Refused{"some-new-cause", "10.1.4.23"});
  const std::string after = metrics.Text({});
  EXPECT_NE(after.find("bedsore_refusals_total{cause=\"browser\"} 2\n"), std::string::npos) << after;
  EXPECT_NE(after.find("bedsore_refusals_total{cause=\"host\"} 0\n"), std::string::npos);
  EXPECT_NE(after.find("bedsore_refusals_total{cause=\"some-new-cause\"} 1\n"), std::string::npos);
  EXPECT_EQ(pipe.Lines(),
            (std::vector<std::string>{"<4>要求を拒否しました cause=browser client=10.1.4.23",
                                      "<4>要求を拒否しました cause=some-new-cause client=10.1.4.23"}));
}

}  // namespace
