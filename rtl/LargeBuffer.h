#pragma once

#include <cstddef>

namespace rtl {

// Memory for the megabytes of one request (its body, the files made from it), taken from the system when
// the request needs it and given back to the system when the buffer goes, so that a process that served
// large uploads holds nothing of them afterwards. A large buffer is mapped in 2 MiB huge pages where the
// host allows them: on virtual machines where each first touch of a 4 KiB page costs microseconds, that
// makes fresh memory almost free. Small buffers come from the heap.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Uninitialised. Throws std::bad_alloc.
  explicit LargeBuffer(std::size_t capacity);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return data_; }
  // At least what was asked for: large buffers are whole huge pages.
  std::size_t capacity() const { return capacity_; }

  // The memory a buffer asked for `bytes` takes.
  static std::size_t CapacityFor(std::size_t bytes);

 private:
  void Release() noexcept;

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace rtl
