/*
 * Prints the broken condition with its file and line to stderr, then aborts.
 */
#include "rtl/Invariant.h"

#include <cstdio>
#include <cstdlib>

namespace rtl {

void InvariantBroken(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace rtl
