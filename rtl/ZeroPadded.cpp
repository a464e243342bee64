/*
 * Pads the magnitude and then puts the sign in front; widening to 64 bits first lets INT32_MIN be
 * negated without overflow.
 */
#include "rtl/ZeroPadded.h"

namespace rtl {

std::string ZeroPadded(std::int32_t number, int digits) {
  const std::int64_t wide = number;
  std::string text = std::to_string(wide < 0 ? -wide : wide);
  if (int(text.size()) < digits) text.insert(0, std::size_t(digits) - text.size(), '0');
  return wide < 0 ? "-" + text : text;
}

}  // namespace rtl
