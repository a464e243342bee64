#include "rtl/LargeBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace rtl {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Below this a buffer comes from the heap: a huge page for it would hold more than it saves.
constexpr std::size_t kMappedFrom = std::size_t(1) << 20;

std::size_t RoundUpToHugePages(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// A mapping that starts on a huge-page boundary: map a huge page more than needed, then give back the parts
// before and after the aligned range.
char* MapAligned(std::size_t length) {
  const std::size_t mappedLength = length + kHugePage;
  void* mapped = ::mmap(nullptr, mappedLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::size_t after = start + mappedLength - (aligned + length);
  if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + length), after);
  // Only advice: where huge pages are off, the buffer is made of small ones.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

std::size_t LargeBuffer::CapacityFor(std::size_t bytes) {
  return bytes < kMappedFrom ? bytes : RoundUpToHugePages(bytes);
}

LargeBuffer::LargeBuffer(std::size_t capacity) {
  if (capacity == 0) return;
  if (capacity < kMappedFrom) {
    data_ = static_cast<char*>(std::malloc(capacity));
    if (!data_) throw std::bad_alloc();
    capacity_ = capacity;
    return;
  }
  capacity_ = RoundUpToHugePages(capacity);
  if (capacity_ < capacity) throw std::bad_alloc();  // the size wrapped
  data_ = MapAligned(capacity_);
  mapped_ = true;
}

LargeBuffer::~LargeBuffer() {
  Release();
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void LargeBuffer::Release() noexcept {
  if (mapped_)
    ::munmap(data_, capacity_);
  else
    std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

}  // namespace rtl
