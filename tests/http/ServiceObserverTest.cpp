/*
 * Runs an HttpServer with FailingModule and a RecordingObserver set through SetObserver, checking
 * the same outcomes as the events sink but through ServiceObserver's separate callbacks. The
 * observer hears the start and stop with the port, each request begun and ended with its method,
 * path, status and body bytes, failures with an incident number and full message, and refusals
 * with cause and client. The client's side must show internal failures only as a part text and
 * incident number, keep other messages on the page, and give a refusal 429 with Retry-After.
 * Callbacks run on service threads and record under the observer's mutex, which tests take before
 * reading, stopping the service first where they need every call.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "http/ServiceObserver.h"
#include "rtl/Exception.h"
#include "tests/http/ServiceFixture.h"
#include "tests/support/HttpClient.h"

namespace {

// A message with a folder path the page must hide while the observer gets it whole.
constexpr const char* kFolderFailure =
    "フォルダ \"/srv/bedsore/pictures/ID00001234/\" を作成できません。Permission denied";

// A failure of the database layer as it reads: its message names the server and the role.
class DatabaseFailure : public rtl::Exception, public rtl::InternalFailure {
 public:
  // Names the server's location; being an rtl::InternalFailure keeps it off the page.
  DatabaseFailure()
      : rtl::Exception("connection to server at \"10.1.2.3\", port 5432 failed: role \"nurse\"") {}
  // Shown on the page in place of the message, as the "/database" case checks.
  const char* PartText() const noexcept override { return "データベースに接続できません"; }
};

class FailingModule : public http::WebModule {
 public:
  // Sets a JSON type first, then each path throws, refuses with 429, or answers "fine".
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override {
    response.ContentType = "application/json; charset=utf-8";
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

// Each callback takes the one mutex, since requests run on several threads.
class RecordingObserver : public http::ServiceObserver {
 public:
  struct Failure {
    std::string incident, message;
  };
  void ServiceStarted(const std::vector<std::string>& addresses, std::uint16_t port) override {
    std::lock_guard lock(mutex);
    // Only the "@port" suffix is checked by the tests; the address count is not.
    started.push_back(std::to_string(addresses.size()) + "@" + std::to_string(port));
  }
  void ServiceStopped(std::uint16_t port) override {
    std::lock_guard lock(mutex);
    stopped.push_back(port);
  }
  void RequestBegun() override {
    std::lock_guard lock(mutex);
    ++begun;
  }
  void RequestEnded(const http::ServedRequest& request) override {
    std::lock_guard lock(mutex);
    // bodyBytes counts the request's body: "POST /あ 200 5" comes from the 5 bytes of "12345", not
    // the 4 of "fine".
    ended.push_back(std::string(request.method) + " " + std::string(request.path) + " " +
                    std::to_string(request.status) + " " + std::to_string(request.bodyBytes));
  }
  // The two trailing views are not recorded here.
  void RequestFailed(std::string_view incident, const std::exception& failure, std::string_view,
                     std::string_view) override {
    std::lock_guard lock(mutex);
    failures.push_back({std::string(incident), failure.what()});
  }
  void Refused(std::string_view cause, std::string_view client) override {
    std::lock_guard lock(mutex);
    refusals.push_back(std::string(cause) + " " + std::string(client));
  }

  // Guards all fields below; left public so tests lock it directly.
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::uint16_t> stopped;
  int begun = 0;
  std::vector<std::string> ended;
  std::vector<Failure> failures;
  std::vector<std::string> refusals;
};

class ServiceObserverTest : public testing::Test {
 protected:
  void SetUp() override {
    // Set before activation so the start is heard; port 0 lets the system pick, read back by
    // ListeningPort.
    server.SetObserver(&observer);
    server.SetDefaultPort(0);
    server.SetActive(true);
    port = server.ListeningPort();
  }
  void TearDown() override { server.SetActive(false); }

  RecordingObserver observer;
  http::HttpServer server{[] { return std::unique_ptr<http::WebModule>(new FailingModule); }};
  std::uint16_t port = 0;
};

// A failure whose message tells of the system's insides shows its client only the part that failed and an
// incident number; the whole message goes to the observer under the same number. Other messages stay.
TEST_F(ServiceObserverTest, InternalFailuresShowThePartAndAnIncidentNumberOnly) {
  struct Case {
    const char* path;
    const char* page;
    const char* secret;
  } cases[] = {{"/folder", "保存先に書き込めません", "/srv/bedsore"},
               {"/database", "データベースに接続できません", "10.1.2.3"}};
  // Each case needs part text and incident number on the page, no trace of the secret there, and
  // the whole message with the same number in the observer.
  for (const Case& c : cases) {
    const auto answer = testing_support::Get(port, c.path);
    EXPECT_EQ(answer.status, 500);
    std::smatch found;
    // The number is 8 upper-case hex digits in brackets after the part text; found[1] keeps it.
    ASSERT_TRUE(std::regex_search(
        answer.body, found, std::regex(std::string("<p>") + c.page + R"( \(障害番号 ([0-9A-F]{8})\)\r\n)")))
        << answer.body;
    EXPECT_EQ(answer.body.find(c.secret), std::string::npos) << answer.body;
    // Read without waiting, so the failure must be reported before the answer reaches the client.
    std::lock_guard lock(observer.mutex);
    ASSERT_FALSE(observer.failures.empty());
    EXPECT_EQ(observer.failures.back().incident, found[1].str());
    EXPECT_NE(observer.failures.back().message.find(c.secret), std::string::npos);
  }
  std::lock_guard lock(observer.mutex);
  ASSERT_EQ(observer.failures.size(), 2u);
  // The two failures must get different incident numbers.
  EXPECT_NE(observer.failures[0].incident, observer.failures[1].incident);
}

TEST_F(ServiceObserverTest, OwnMessagesStayOnThePageAndEachRequestIsToldWhenAnswered) {
  const auto answer = testing_support::Get(port, "/number");
  // An error that is not internal keeps its message, with quotes escaped as &#39;.
  EXPECT_NE(answer.body.find("<p>&#39;x&#39; は整数ではありません\r\n"), std::string::npos) << answer.body;
  EXPECT_EQ(testing_support::Send(port, "POST", "/%E3%81%82", "12345").body, "fine");
  // Stopping first ensures every callback has run before the records are read.
  server.SetActive(false);

  std::lock_guard lock(observer.mutex);
  EXPECT_TRUE(observer.failures.empty());
  EXPECT_EQ(observer.begun, 2);
  // The path is recorded decoded, "/あ" from "/%E3%81%82", and the 500 counts as an ended request,
  // not a failure.
  EXPECT_EQ(observer.ended, (std::vector<std::string>{"GET /number 500 0", "POST /あ 200 5"}));
  ASSERT_EQ(observer.started.size(), 1u);
  EXPECT_TRUE(observer.started[0].ends_with("@" + std::to_string(port)));
  EXPECT_EQ(observer.stopped, std::vector<std::uint16_t>{port});
}

// A handler that turns its request away names the cause: the observer hears it with the client's address,
// and the client is told when to come back.
TEST_F(ServiceObserverTest, AHandlersRefusalIsToldWithItsCauseAndClient) {
  const auto answer = testing_support::Get(port, "/refuse");
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.headers.at("retry-after"), "42");
  EXPECT_EQ(answer.body, "too many");
  server.SetActive(false);  // the observer has heard all once the service has stopped
  std::lock_guard lock(observer.mutex);
  // The client is the loopback address of the test's own connection.
  EXPECT_EQ(observer.refusals, std::vector<std::string>{"patient-reads 127.0.0.1"});
  EXPECT_EQ(observer.ended, std::vector<std::string>{"GET /refuse 429 0"});
}

}  // namespace
