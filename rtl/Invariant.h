#pragma once

// For an invariant cheap enough to check in the product itself: when it does not hold, the process ends at
// once (as a failed assert does), naming it, rather than go on with counts gone wrong. Unlike assert, it does
// not vanish with NDEBUG, so that the tests, built as the product is, catch the fault where it happens.
#define RTL_INVARIANT(condition) \
  ((condition) ? static_cast<void>(0) : ::rtl::InvariantBroken(#condition, __FILE__, __LINE__))

namespace rtl {

[[noreturn]] void InvariantBroken(const char* condition, const char* file, int line) noexcept;

}  // namespace rtl
