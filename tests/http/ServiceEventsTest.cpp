/*
 * Runs an HttpServer with FailingModule and a RecordingSink and checks both what the service
 * publishes and what the client sees. Published events carry the start and stop with the port,
 * each request begun and served with its action, database, status and body bytes, each internal
 * failure with an incident number and its full message, and each refusal with cause and client. On
 * the client's side, internal failures show only a part text and that incident number, other
 * messages stay on the page, and a refusal gets 429 with Retry-After. The sink fills from service
 * threads under its mutex; tests read it under the same lock, stopping the service first where
 * they need every event.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "events/Events.h"
#include "rtl/Exception.h"
#include "tests/http/ServiceFixture.h"
#include "tests/support/HttpClient.h"

namespace {

// Carries a folder path that must reach the sink but never the page.
constexpr const char* kFolderFailure =
    "フォルダ \"/srv/bedsore/pictures/ID00001234/\" を作成できません。Permission denied";

// A failure of the database layer as it reads: its message names the server and the role.
class DatabaseFailure : public rtl::Exception, public rtl::InternalFailure {
 public:
  // The message names the server's location; as an rtl::InternalFailure it is kept off the page.
  DatabaseFailure()
      : rtl::Exception("connection to server at \"10.1.2.3\", port 5432 failed: role \"nurse\"") {}
  // The part text the page shows in place of the message, as the "/database" case checks.
  const char* PartText() const noexcept override { return "データベースに接続できません"; }
};

class FailingModule : public http::WebModule {
 public:
  // Action and database are set before any throw, so a failure or a served event still carries
  // them; "/refuse" gets an empty database, which is why its record has two blanks.
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override {
    response.ContentType = "application/json; charset=utf-8";
    // What the service counts the request under, whatever becomes of it.
    response.Action = request.PathInfo() == "/refuse" ? "Refuse" : "Read";
    response.Database = request.PathInfo() == "/refuse" ? "" : "Wounds";
    if (request.PathInfo() == "/folder") throw rtl::EInOutError(kFolderFailure);
    if (request.PathInfo() == "/database") throw DatabaseFailure();
    if (request.PathInfo() == "/number") throw rtl::EConvertError("'x' は整数ではありません");
    if (request.PathInfo() == "/refuse") {
      response.StatusCode = 429;
      response.Refusal = "patient-reads";
      response.RetryAfterSeconds = 42;
      response.Content = "too many";
      return;
    }
    response.Content = "fine";
  }
};

class RecordingSink : public events::Sink {
 public:
  struct Failure {
    std::string incident, message, action, database;
  };
  // Called from the service's threads; the catch-all lambda drops every event kind not recorded
  // here.
  void Publish(const events::Event& event) override {
    std::lock_guard lock(mutex);
    std::visit(events::Overloaded{
                   [this](const events::ServiceStarted& s) {
                     // Recorded as "address count@port"; the tests check only the port after the
                     // "@".
                     started.push_back(std::to_string(s.addresses.size()) + "@" + std::to_string(s.port));
                   },
                   [this](const events::ServiceStopped& s) { stopped.push_back(s.port); },
                   [this](const events::RequestBegun&) { ++begun; },
                   [this](const events::RequestServed& r) {
                     // bodyBytes counts the request's body: the POST of "12345" records 5 although
                     // the answer "fine" is 4 bytes.
                     ended.push_back(std::string(r.action) + " " + std::string(r.database) + " " +
                                     std::to_string(r.status) + " " + std::to_string(r.bodyBytes));
                   },
                   [this](const events::RequestFailed& f) {
                     // what() is copied while the lock is held, so the record does not depend on
                     // the failure object outliving the call.
                     failures.push_back({std::string(f.incident), f.failure->what(), std::string(f.action),
                                         std::string(f.database)});
                   },
                   [this](const events::Refused& r) {
                     refusals.push_back(std::string(r.cause) + " " + std::string(r.client));
                   },
                   [](const auto&) {}},
               event);
  }

  // Guards every field below; public so the tests can take it before reading.
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::uint16_t> stopped;
  int begun = 0;
  std::vector<std::string> ended;
  std::vector<Failure> failures;
  std::vector<std::string> refusals;
};

class ServiceEventsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink is set before activation so the start event is recorded; port 0 lets the system
    // choose and ListeningPort reads back the one chosen.
    server.SetEventSink(&sink);
    server.SetDefaultPort(0);
    server.SetActive(true);
    port = server.ListeningPort();
  }
  void TearDown() override { server.SetActive(false); }

  RecordingSink sink;
  http::HttpServer server{[] { return std::unique_ptr<http::WebModule>(new FailingModule); }};
  std::uint16_t port = 0;
};

// A failure whose message tells of the system's insides shows its client only the part that failed and an
// incident number; the whole message is published under the same number, with the action and its database.
// Other messages stay.
TEST_F(ServiceEventsTest, InternalFailuresShowThePartAndAnIncidentNumberOnly) {
  struct Case {
    const char* path;
    const char* page;
    const char* secret;
  } cases[] = {{"/folder", "保存先に書き込めません", "/srv/bedsore"},
               {"/database", "データベースに接続できません", "10.1.2.3"}};
  // Each case needs the part text on the page, the secret nowhere in the body, and the full
  // message in the sink under the same number.
  for (const Case& c : cases) {
    const auto answer = testing_support::Get(port, c.path);
    EXPECT_EQ(answer.status, 500);
    std::smatch found;
    // The part text must be followed by an incident number of 8 upper-case hex digits in brackets;
    // found[1] captures it for the match against the sink.
    ASSERT_TRUE(std::regex_search(
        answer.body, found, std::regex(std::string("<p>") + c.page + R"( \(障害番号 ([0-9A-F]{8})\)\r\n)")))
        << answer.body;
    EXPECT_EQ(answer.body.find(c.secret), std::string::npos) << answer.body;
    // The sink is read right after the answer with no wait, so the failure must already be
    // published when the client has its answer.
    std::lock_guard lock(sink.mutex);
    ASSERT_FALSE(sink.failures.empty());
    EXPECT_EQ(sink.failures.back().incident, found[1].str());
    EXPECT_NE(sink.failures.back().message.find(c.secret), std::string::npos);
    EXPECT_EQ(sink.failures.back().action + "/" + sink.failures.back().database, "Read/Wounds");
  }
  std::lock_guard lock(sink.mutex);
  ASSERT_EQ(sink.failures.size(), 2u);
  // Two cases give two failures, and their incident numbers must differ.
  EXPECT_NE(sink.failures[0].incident, sink.failures[1].incident);
}

TEST_F(ServiceEventsTest, OwnMessagesStayOnThePageAndEachRequestIsToldWhenAnswered) {
  const auto answer = testing_support::Get(port, "/number");
  // The conversion error's own message stays, HTML-escaped, on the page.
  EXPECT_NE(answer.body.find("<p>&#39;x&#39; は整数ではありません\r\n"), std::string::npos) << answer.body;
  EXPECT_EQ(testing_support::Send(port, "POST", "/%E3%81%82", "12345").body, "fine");
  // Stopping first means every event has been published before the lock is taken.
  server.SetActive(false);

  std::lock_guard lock(sink.mutex);
  // Neither request is an internal failure, so none is published; the 500 appears only as a served
  // request.
  EXPECT_TRUE(sink.failures.empty());
  EXPECT_EQ(sink.begun, 2);
  EXPECT_EQ(sink.ended, (std::vector<std::string>{"Read Wounds 500 0", "Read Wounds 200 5"}));
  ASSERT_EQ(sink.started.size(), 1u);
  EXPECT_TRUE(sink.started[0].ends_with("@" + std::to_string(port)));
  EXPECT_EQ(sink.stopped, std::vector<std::uint16_t>{port});
}

// A handler that turns its request away names the cause: the service publishes it with the client's address,
// and the client is told when to come back.
TEST_F(ServiceEventsTest, AHandlersRefusalIsToldWithItsCauseAndClient) {
  const auto answer = testing_support::Get(port, "/refuse");
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.headers.at("retry-after"), "42");
  EXPECT_EQ(answer.body, "too many");
  server.SetActive(false);  // all is published once the service has stopped
  std::lock_guard lock(sink.mutex);
  // The client is the loopback address the test connects from.
  EXPECT_EQ(sink.refusals, std::vector<std::string>{"patient-reads 127.0.0.1"});
  // The empty database leaves two blanks, and the 0 is the request's body bytes, not the 8 of "too
  // many".
  EXPECT_EQ(sink.ended, std::vector<std::string>{"Refuse  429 0"});
}

}  // namespace
