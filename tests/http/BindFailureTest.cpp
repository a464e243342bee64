#include <gtest/gtest.h>

#include <string>

#include "http/Listeners.h"
#include "tests/support/HttpClient.h"

namespace {

struct BindCase {
  std::string address;  // "" for the any-addresses
  bool portTaken;
  std::string message;  // "{P}" stands for the port
  std::string endpoint;
  bool inUse;
};

class BindFailure : public testing::TestWithParam<BindCase> {};

// Each cause has its own sentence after "ソケットをバインドできませんでした。", naming the port or the
// address; a port in use keeps the sentence the window always showed. (A port below 1024 without the right
// to it needs another user: the program's own test runs it as one.)
TEST_P(BindFailure, NamesTheCauseWithThePortOrTheAddress) {
  const BindCase& given = GetParam();
  const std::uint16_t port = testing_support::FreePort();
  std::vector<rtl::UniqueFd> holder;
  if (given.portTaken) holder = http::OpenListeners(port, "127.0.0.1");
  auto filled = [&](std::string text) {
    for (std::size_t at; (at = text.find("{P}")) != std::string::npos;)
      text.replace(at, 3, std::to_string(port));
    return text;
  };
  try {
    given.address.empty() ? http::OpenListeners(port) : http::OpenListeners(port, given.address);
    ADD_FAILURE() << "bound";
  } catch (const http::EBindError& failure) {
    EXPECT_EQ(failure.what(), filled(given.message));
    EXPECT_EQ(failure.Endpoint(), filled(given.endpoint));
    EXPECT_EQ(failure.InUse(), given.inUse);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, BindFailure,
    testing::Values(BindCase{"127.0.0.1", true,
                             "ソケットをバインドできませんでした。アドレスとポートは既に使われています。",
                             "127.0.0.1:{P}", true},
                    BindCase{"", true,
                             "ソケットをバインドできませんでした。アドレスとポートは既に使われています。",
                             "0.0.0.0:{P}", true},
                    BindCase{"192.0.2.1", false,
                             "ソケットをバインドできませんでした。アドレス 192.0.2.1 "
                             "はこのマシンのアドレスではありません (ポート "
                             "{P})。",
                             "192.0.2.1:{P}", false},
                    BindCase{"localhost", false,
                             "ソケットをバインドできませんでした。\"localhost\" は IP "
                             "アドレスではありません。127.0.0.1 や ::1 "
                             "のようにアドレスで書いてください (ポート {P})。",
                             "localhost", false}));

}  // namespace
