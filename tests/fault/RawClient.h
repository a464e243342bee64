#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/UniqueFd.h"

namespace fault {

// A client socket with the knobs a misbehaving client turns: a small receive buffer, and a close that resets
// the connection instead of ending it in order.
class RawClient {
 public:
  // Connects to 127.0.0.1:port with a receive buffer of `receiveBuffer` bytes (0: the system's default),
  // from the loopback address `from` when it is given ("127.0.0.2"; any port).
  RawClient(std::uint16_t port, int receiveBuffer = 0, const char* from = nullptr);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(std::string_view bytes);
  // Waits, up to `timeoutMs`, for at least one byte; returns how many it read (0 when none came).
  std::size_t ReceiveSome(int timeoutMs);
  // How a stream that was read to its end ended.
  enum class End { kOrderly, kReset, kTimeOut };
  // Reads until the server ends the stream, resets it, or sends nothing for `timeoutMs`, and tells which.
  std::string ReadAll(int timeoutMs, End* end = nullptr);
  // Sends what fits without waiting; returns false when the server has closed or reset the connection.
  bool SendWithoutWaiting(std::string_view bytes);
  int Descriptor() const { return fd_.Get(); }
  // Sends RST: the server's next read or write on the connection fails.
  void Reset();
  // Sends FIN: the server reads the end of the stream.
  void HalfClose();

 private:
  rtl::UniqueFd fd_;
};

}  // namespace fault
