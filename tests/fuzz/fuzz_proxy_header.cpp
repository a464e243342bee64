// The PROXY header a trusted proxy sends ahead of a request: the bytes, then the proxy's half-close, through
// the reader the service uses. Whatever comes, the reader takes the header's own bytes and none after them.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "http/ProxyHeader.h"
#include "rtl/UniqueFd.h"

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  rtl::UniqueFd server(ends[0]), client(ends[1]);
  if (size > 0 && ::send(client.Get(), data, size, MSG_NOSIGNAL) != ssize_t(size)) std::abort();
  ::shutdown(client.Get(), SHUT_WR);

  const auto result =
      http::ProxyHeader::Read(server.Get(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
  int left = 0;
  if (::ioctl(server.Get(), FIONREAD, &left) != 0) std::abort();
  const std::size_t taken = size - std::size_t(left);
  using Outcome = http::ProxyHeader::Outcome;
  if (size == 0 && result.outcome != Outcome::kNothing) std::abort();
  if (result.outcome == Outcome::kClient || result.outcome == Outcome::kLocal) {
    // A header that was used was whole: its fixed part and the rest it declares, nothing beyond.
    const std::size_t rest = std::size_t(data[14]) << 8 | data[15];
    if (taken != http::ProxyHeader::kFixedSize + rest) std::abort();
    if (http::ProxyHeader::Parse(std::span(data, taken)).outcome != result.outcome) std::abort();
    if (result.outcome == Outcome::kClient && result.client.Text().empty()) std::abort();
  }
  if (taken > http::ProxyHeader::kFixedSize + http::ProxyHeader::kMaxRest) std::abort();
  return 0;
}
