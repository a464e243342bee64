// Request reading: the bytes a client sends, then its half-close, through the reader the service uses, with
// the checks of a perimeter that names the server's hosts; a request that is read whole then goes through the
// decoding a handler asks for.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/Perimeter.h"
#include "http/Request.h"
#include "http/RequestReader.h"
#include "rtl/Exception.h"
#include "rtl/UniqueFd.h"
#include "rtl/Utf.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;  // stays within one socket buffer, so the write never blocks

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  rtl::UniqueFd server(ends[0]), client(ends[1]);
  int buffer = 4 * int(kMaxInput);
  ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(server.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (size > 0 && ::send(client.Get(), data, size, MSG_NOSIGNAL) != ssize_t(size)) std::abort();
  ::shutdown(client.Get(), SHUT_WR);

  // One reader per input keeps the inputs independent; the service reuses one per thread.
  rtl::MemoryBudget budget(1 << 20);
  http::RequestReader reader(budget);
  http::RawRequest raw;
  const http::ReadLimits limits{std::chrono::milliseconds(1000), 16 * 1024, 4096};
  http::Perimeter perimeter;
  perimeter.hosts = http::HostNames::Parse("bedsore.ward.example, 10.9.9.9");
  std::string_view refusal;
  const http::HeadCheck check = [&](const http::RawRequest& head) {
    refusal = perimeter.RefusalOf(head, server.Get());
    return refusal;
  };
  const http::ReadOutcome outcome =
      reader.Read(server.Get(), limits, std::chrono::steady_clock::now() + limits.timeout, raw, check);
  // A refused head is never read further; one that was read passed the checks.
  if (outcome == http::ReadOutcome::kRefused && (refusal.empty() || raw.refusal != refusal)) std::abort();
  if (outcome != http::ReadOutcome::kComplete) return 0;
  if (!refusal.empty() || raw.browserHeaders) std::abort();

  const std::string body(raw.bodyText());
  if (raw.method.empty() || body.size() > limits.maxBody) std::abort();
  if (raw.body().data()[body.size()] != '\0') std::abort();
  http::Request request(raw.method, raw.target, raw.body());
  if (!rtl::IsValidUtf8(request.PathInfo())) std::abort();
  try {
    (void)request.QueryField("Request");
  } catch (const rtl::EConvertError&) {
  }
  try {
    if (request.Content() != body) std::abort();
  } catch (const rtl::EConvertError&) {
    if (rtl::IsValidUtf8(body)) std::abort();
  }
  return 0;
}
