#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace rtl {

// Memory for a secret (the database password, the settings file that holds it): pages of its own, left out
// of core dumps (MADV_DONTDUMP) and, where the memory-lock limit allows, out of swap (mlock); zero-filled
// when made, wiped (explicit_bzero) and unmapped when released. Throws std::bad_alloc when no pages can be
// had.
class SecretPages {
 public:
  SecretPages() = default;
  explicit SecretPages(std::size_t size);
  ~SecretPages();
  SecretPages(SecretPages&& other) noexcept;
  SecretPages& operator=(SecretPages&& other) noexcept;
  SecretPages(const SecretPages&) = delete;
  SecretPages& operator=(const SecretPages&) = delete;

  char* Data() { return static_cast<char*>(address_); }
  const char* Data() const { return static_cast<const char*>(address_); }
  // The size asked for; the pages behind it may be more.
  std::size_t Size() const { return size_; }
  // Counts only the first `size` bytes from now on (no larger than Size()); the rest is wiped.
  void Shrink(std::size_t size);

  // Whether the pages are also kept out of swap (the memory-lock limit allowed it).
  bool Locked() const { return locked_; }

 private:
  void Release();

  void* address_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
  bool locked_ = false;
};

// A secret text, such as the database password. Its characters are held only in SecretPages and never in a
// std::string: a string's buffer is released without being wiped, and copies of strings (moves of short
// ones, a growing buffer) leave the text behind in freed memory, which a core dump shows. Copies of a
// SecretText share one set of pages, wiped when the last copy goes. Never shown: it has no conversion to a
// string and no output operator.
class SecretText {
 public:
  SecretText() = default;  // empty
  explicit SecretText(std::string_view text);

  std::string_view View() const;
  // The text, ended by a NUL, for a C library that copies it (libpq's connection parameters).
  const char* CString() const;
  bool Empty() const { return length_ == 0; }

 private:
  std::shared_ptr<const SecretPages> pages_;
  std::size_t length_ = 0;
};

}  // namespace rtl
