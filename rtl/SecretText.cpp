#include "rtl/SecretText.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace rtl {

SecretPages::SecretPages(std::size_t size) : FSize(size) {
  const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  FMapped = std::max<std::size_t>(1, (size + pageSize - 1) / pageSize) * pageSize;
  void* address = ::mmap(nullptr, FMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::bad_alloc();
  FAddress = address;
  // Out of core dumps before anything is written there. Refused only for a mapping it cannot apply to, which
  // this is not; without it the secret must not be held here.
  if (::madvise(FAddress, FMapped, MADV_DONTDUMP) != 0) {
    ::munmap(FAddress, FMapped);
    throw std::bad_alloc();
  }
  // Out of swap where the limit on locked memory allows; a service's default limit holds a few pages.
  FLocked = ::mlock(FAddress, FMapped) == 0;
}

SecretPages::~SecretPages() {
  Release();
}

SecretPages::SecretPages(SecretPages&& other) noexcept
    : FAddress(std::exchange(other.FAddress, nullptr)),
      FMapped(std::exchange(other.FMapped, 0)),
      FSize(std::exchange(other.FSize, 0)),
      FLocked(std::exchange(other.FLocked, false)) {}

SecretPages& SecretPages::operator=(SecretPages&& other) noexcept {
  if (this != &other) {
    Release();
    FAddress = std::exchange(other.FAddress, nullptr);
    FMapped = std::exchange(other.FMapped, 0);
    FSize = std::exchange(other.FSize, 0);
    FLocked = std::exchange(other.FLocked, false);
  }
  return *this;
}

void SecretPages::Shrink(std::size_t size) {
  if (size >= FSize) return;
  ::explicit_bzero(Data() + size, FSize - size);
  FSize = size;
}

void SecretPages::Release() {
  if (!FAddress) return;
  // Only what was asked for can have been written: wiping the rest would only bring its pages in.
  ::explicit_bzero(FAddress, FSize);
  if (FLocked) ::munlock(FAddress, FMapped);
  ::munmap(FAddress, FMapped);
  FAddress = nullptr;
}

SecretText::SecretText(std::string_view text) : FLength(text.size()) {
  if (text.empty()) return;
  auto pages = std::make_shared<SecretPages>(text.size() + 1);  // and the NUL, there from the zero fill
  std::memcpy(pages->Data(), text.data(), text.size());
  FPages = std::move(pages);
}

std::string_view SecretText::View() const {
  return FPages ? std::string_view(FPages->Data(), FLength) : std::string_view();
}

const char* SecretText::CString() const {
  return FPages ? FPages->Data() : "";
}

}  // namespace rtl
