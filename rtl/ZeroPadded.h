#pragma once

#include <cstdint>
#include <string>

namespace rtl {

// A number in at least `digits` digits with leading zeros, a minus sign before them: -42 in 6 gives -000042.
std::string ZeroPadded(std::int32_t number, int digits);

}  // namespace rtl
