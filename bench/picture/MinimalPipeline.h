#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The least work an upload of a photograph must do, written plainly against libjpeg with every buffer kept
// from one call to the next: decode the whole picture, take the quarter-size and the half-size copy by
// nearest neighbour, encode both at quality 90 (float DCT, 4:2:0), and write the three files (each flushed
// to the disk when `flush` is set, as the service does).
class MinimalPipeline {
 public:
  void Run(const std::vector<std::uint8_t>& jpeg, const std::string& folder, bool flush);

 private:
  std::vector<std::uint8_t> frame_;
  std::vector<std::uint8_t> quarter_, half_;
  std::vector<std::uint8_t> encoded_[2];
};
