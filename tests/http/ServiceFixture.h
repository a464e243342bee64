#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "events/Events.h"
#include "http/HttpServer.h"
#include "http/WebModule.h"
#include "rtl/Exception.h"
#include "tests/support/HttpClient.h"

namespace http_tests {

// Holds the requests to /block inside their handler until opened.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits (at most 30 s) until `count` requests are inside; returns whether they are.
  bool AwaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    entered_ = 0;
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// The server makes its modules with a function that captures nothing (`NewTellingModule`), so the modules
// reach the test's gate through this one object.
inline Gate& TheGate() {
  static Gate gate;
  return gate;
}

// What the handlers of "/told" were told of their answers: whether each went whole to the client.
class AnswerFates {
 public:
  void Told(bool whole) {
    std::lock_guard lock(mutex_);
    fates_.push_back(whole);
    changed_.notify_all();
  }
  // The fates told so far, once there are `count` (or after 10 s).
  std::vector<bool> Await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return fates_.size() >= count; });
    return fates_;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    fates_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> fates_;
};

inline AnswerFates& TheAnswerFates() {
  static AnswerFates fates;
  return fates;
}

inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kFailureMessage = "no <b>\"table\"</b> & no 'row' 100%";

// A module that tells what it saw: "/fail" throws after setting its content type, "/nomemory" runs out of
// memory, "/block" waits at the gate, "/body" answers the body as text, "/told" asks to be told how its
// answer went (and waits at the gate first when its Request field says "block"); everything else answers
// "method|path|Request field".
class TellingModule : public http::WebModule {
 public:
  void HandleRequest(const http::WebRequest& request, http::WebResponse& response) override {
    const std::string& path = request.PathInfo();
    if (path.starts_with("/fail")) {
      response.ContentType = "application/json; charset=utf-8";
      response.Content = "partial";
      throw rtl::Exception(kFailureMessage);
    }
    if (path == "/nomemory") throw std::bad_alloc();
    response.ContentType = kTextType;
    if (path == "/told") {
      response.AfterAnswer = [](bool whole) { TheAnswerFates().Told(whole); };
      if (request.QueryField("Request") == "block") TheGate().Enter();
    }
    if (path == "/block") TheGate().Enter();
    if (path == "/body") {
      response.Content = request.Content();
      return;
    }
    response.Content = request.Method() + "|" + path + "|" + request.QueryField("Request");
  }
};

inline std::unique_ptr<http::WebModule> NewTellingModule() {
  return std::make_unique<TellingModule>();
}

// Records the refusals a service reports, as "cause client".
class RefusalRecorder : public events::Sink {
 public:
  void Publish(const events::Event& event) override {
    const auto* refused = std::get_if<events::Refused>(&event);
    if (!refused) return;
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::string(refused->cause) + " " + std::string(refused->client));
    changed_.notify_all();
  }
  std::vector<std::string> Refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  // The refusals so far, once there are `count` (or after 10 s): a refusal is reported after its answer.
  std::vector<std::string> AwaitRefusals(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return refusals_.size() >= count; });
    return refusals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> refusals_;
};

// A running service on a free port, with a short read time-out so that tests of it end quickly.
class ServiceTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kShortTimeout{1000};

  void SetUp() override {
    TheGate().Reset();
    TheAnswerFates().Reset();
    server_.SetDefaultPort(0);
    server_.SetReadTimeout(kShortTimeout);
    server_.SetActive(true);
    port_ = server_.ListeningPort();
  }
  void TearDown() override {
    TheGate().Open();
    server_.SetActive(false);
  }

  testing_support::HttpAnswer Raw(std::string_view bytes) { return testing_support::SendRaw(port_, bytes); }

  http::HttpServer server_{&NewTellingModule};
  std::uint16_t port_ = 0;
};

// The Date header's form: RFC 1123 in GMT with English names.
inline constexpr const char* kDatePattern =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
    "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT";

}  // namespace http_tests
