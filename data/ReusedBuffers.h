#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace data {

// Buffers that uploads borrow and give back, so that each upload writes its megabytes into memory already in
// place: on the hosts this runs on, touching fresh memory for the first time costs more than decoding it.
// A few buffers of each kind are kept for the whole process; the rest, and very large ones, are released.
template <typename Buffer>
class ReusedBuffer {
 public:
  ReusedBuffer() : buffer_(TheStock().Take()) {}
  ~ReusedBuffer() { TheStock().Give(std::move(buffer_)); }
  ReusedBuffer(const ReusedBuffer&) = delete;
  ReusedBuffer& operator=(const ReusedBuffer&) = delete;

  Buffer& operator*() { return buffer_; }
  Buffer* operator->() { return &buffer_; }

 private:
  static constexpr std::size_t kKept = 4;  // uploads that truly run at once on a few cores
  static constexpr std::size_t kLargestKept = std::size_t(64) << 20;

  class Stock {
   public:
    Buffer Take() {
      std::lock_guard lock(mutex_);
      if (buffers_.empty()) return Buffer();
      Buffer buffer = std::move(buffers_.back());
      buffers_.pop_back();
      return buffer;
    }
    void Give(Buffer buffer) {
      if (buffer.capacity() > kLargestKept) return;
      std::lock_guard lock(mutex_);
      if (buffers_.size() < kKept) buffers_.push_back(std::move(buffer));
    }

   private:
    std::mutex mutex_;
    std::vector<Buffer> buffers_;
  };

  static Stock& TheStock() {
    static Stock stock;
    return stock;
  }

  Buffer buffer_;
};

}  // namespace data
