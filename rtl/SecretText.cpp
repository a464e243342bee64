#include "rtl/SecretText.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace rtl {

SecretPages::SecretPages(std::size_t size) : size_(size) {
  const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = std::max<std::size_t>(1, (size + pageSize - 1) / pageSize) * pageSize;
  void* address = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::bad_alloc();
  address_ = address;
  // Out of core dumps before anything is written there. Refused only for a mapping it cannot apply to, which
  // this is not; without it the secret must not be held here.
  if (::madvise(address_, mapped_, MADV_DONTDUMP) != 0) {
    ::munmap(address_, mapped_);
    throw std::bad_alloc();
  }
  // Out of swap where the limit on locked memory allows; a service's default limit holds a few pages.
  locked_ = ::mlock(address_, mapped_) == 0;
}

SecretPages::~SecretPages() {
  Release();
}

SecretPages::SecretPages(SecretPages&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

SecretPages& SecretPages::operator=(SecretPages&& other) noexcept {
  if (this != &other) {
    Release();
    address_ = std::exchange(other.address_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void SecretPages::Shrink(std::size_t size) {
  if (size >= size_) return;
  ::explicit_bzero(Data() + size, size_ - size);
  size_ = size;
}

void SecretPages::Release() {
  if (!address_) return;
  // Only what was asked for can have been written: wiping the rest would only bring its pages in.
  ::explicit_bzero(address_, size_);
  if (locked_) ::munlock(address_, mapped_);
  ::munmap(address_, mapped_);
  address_ = nullptr;
}

SecretText::SecretText(std::string_view text) : length_(text.size()) {
  if (text.empty()) return;
  auto pages = std::make_shared<SecretPages>(text.size() + 1);  // and the NUL, there from the zero fill
  std::memcpy(pages->Data(), text.data(), text.size());
  pages_ = std::move(pages);
}

std::string_view SecretText::View() const {
  return pages_ ? std::string_view(pages_->Data(), length_) : std::string_view();
}

const char* SecretText::CString() const {
  return pages_ ? pages_->Data() : "";
}

}  // namespace rtl
