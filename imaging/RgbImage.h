#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// A picture in memory: 3 bytes a pixel, rows top to bottom, no padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // Whether it has a size and the bytes of all its pixels, so that it may be shown or encoded as it is.
  bool HoldsItsPixels() const {
    return width > 0 && height > 0 && rgb.size() >= std::size_t(width) * std::size_t(height) * 3;
  }
};

}  // namespace imaging
