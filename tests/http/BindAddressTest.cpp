#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/HttpServer.h"
#include "rtl/Exception.h"
#include "rtl/UniqueFd.h"
#include "tests/http/ServiceFixture.h"
#include "tests/support/HttpClient.h"

namespace {

// Whether a TCP connection to `address`:`port` (IPv4 text) is accepted.
bool Connects(const char* address, std::uint16_t port) {
  const rtl::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &target.sin_addr);
  return ::connect(client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

// A service told one address listens there only: the loopback's 127.0.0.1, not its other addresses (which
// stand for the machine's network addresses here).
TEST(BindAddress, ListensOnTheGivenAddressOnly) {
  http::HttpServer server(&http_tests::NewTellingModule);
  server.SetBindAddress("127.0.0.1");
  server.SetDefaultPort(0);
  server.SetActive(true);
  const std::uint16_t port = server.ListeningPort();
  EXPECT_EQ(testing_support::Get(port, "/x?Request=1").body, "GET|/x|1");
  EXPECT_FALSE(Connects("127.0.0.2", port));
  server.SetActive(false);

  server.SetBindAddress("no address");
  EXPECT_THROW(server.SetActive(true), rtl::Exception);
  EXPECT_FALSE(server.Active());
}

}  // namespace
