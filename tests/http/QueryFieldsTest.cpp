#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/http/ServiceFixture.h"

namespace http_tests {
namespace {

struct FieldCase {
  const char* target;
  std::optional<std::string> request;  // nothing: reading the fields fails the request
};

TEST_F(ServiceTest, ReadsTheRequestFieldByTheQueryRules) {
  const std::vector<FieldCase> cases = {
      {"/", ""},
      {"/?Request=abc", "abc"},
      {"/?request=abc", "abc"},
      {"/?REQUEST=abc", "abc"},
      {"/?a=1&Request=b&request=c", "b"},
      {"/?Request&Request=z", "z"},  // a field without "=" has no name
      {"/?Request=", ""},
      {"/?Request=a=b", "a=b"},
      {"/?Request=a+b", "a b"},
      {"/?Request=a%2Bb", "a+b"},
      {"/?Request=%41%62", "Ab"},
      {"/?Request=%e3%81%82", "あ"},
      {"/?Request=x%26y&z", "x&y"},  // split at "&" before decoding
      {"/?Re%71uest=x", "x"},        // each field is decoded as a whole
      {"/?Request%3Dv", "v"},
      {"/?Request=%F0%9F%98%80", "😀"},
      {"/?Request=%ZZ", std::nullopt},
      {"/?Request=%4", std::nullopt},
      {"/?Request=%", std::nullopt},
      {"/?Request=%FF", std::nullopt},
      {"/?Request=%C0%AF", std::nullopt},     // overlong
      {"/?Request=%ED%A0%80", std::nullopt},  // a surrogate
      {"/?x=%ZZ&Request=a", std::nullopt},    // any field that cannot be read fails the reading
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.target);
    testing_support::HttpAnswer answer = testing_support::Get(port_, c.target);
    if (c.request) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body.substr(answer.body.rfind('|') + 1), *c.request);
    } else {
      EXPECT_EQ(answer.status, 500);
      EXPECT_TRUE(answer.body.starts_with("<html><body><h1>Internal Application Error")) << answer.body;
    }
  }
}

}  // namespace
}  // namespace http_tests
