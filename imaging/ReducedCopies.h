#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "imaging/DecodingWork.h"
#include "imaging/RgbImage.h"
#include "rtl/Exception.h"
#include "rtl/LargeBuffer.h"
#include "rtl/MemoryBudget.h"

namespace imaging {

// A JPEG file that cannot be read or decoded whole: "JPEG エラー #code" with the JPEG library's message code
// (53: the bytes do not begin as a JPEG, 51: no image in the data, 42: no bytes at all, 56: the picture needs
// more memory than its decoding may take, 1000: more scans than any camera writes, 1001: more CPU time than
// its decoding may take; for a damaged picture, the code of the library's warning about the
// damage, e.g. "premature end of JPEG file" for a file cut short, "premature end of data segment",
// "bad Huffman code").
class EJpegError : public rtl::Exception {
 public:
  explicit EJpegError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// The bytes of an encoded file, in the buffer the encoder wrote them to (released with it).
class EncodedJpeg {
 public:
  EncodedJpeg() = default;
  EncodedJpeg(rtl::LargeBuffer buffer, std::size_t size) : buffer_(std::move(buffer)), size_(size) {}
  EncodedJpeg(EncodedJpeg&& other) noexcept
      : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {}
  EncodedJpeg& operator=(EncodedJpeg&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(buffer_.data()), size_};
  }

 private:
  rtl::LargeBuffer buffer_;
  std::size_t size_ = 0;
};

struct ReducedCopies {
  int width = 0;  // of the photograph
  int height = 0;
  EncodedJpeg quarter;  // width / 4 × height / 4; no bytes when a side is 0
  EncodedJpeg half;     // width / 2 × height / 2; no bytes when a side is 0
  RgbImage preview;     // at most previewWidth × previewHeight, for showing on screen
};

// Decodes the JPEG file once, row by row, and makes from its pixels the quarter-size and the half-size copy
// (each pixel taken from one pixel of the photograph) encoded as baseline JPEG files: quality 90 on the
// standard tables, floating-point DCT, 4:2:0, standard Huffman tables, no restart markers, JFIF 1.01 with
// 1:1 density and no other markers. Grayscale, CMYK and progressive files decode as RGB. The decoding is
// strict: a picture cut short or damaged anywhere (a warning of the library that means a pixel is missing
// or wrong), or whose rows or end marker do not all arrive, is refused; bytes that hold no pixel (between
// header segments, unknown segments, after the end marker) are passed over. The whole picture is never
// held at full size. The pass takes at most `memory` (libjpeg's own
// memory and the copies' buffers); a picture that needs more (a large progressive one) fails with the
// library's out-of-memory code. Its work is bounded too (DecodingWork.h): a file of more than kMaxScans
// scans, or a pass that takes more than `cpuTime` of the calling thread's CPU, fails with kTooManyScans or
// kDecodingTooLong. Throws EJpegError.
ReducedCopies MakeReducedCopies(std::span<const std::uint8_t> jpeg, int previewWidth, int previewHeight,
                                std::size_t memory = rtl::kPictureWorkMemory,
                                std::chrono::nanoseconds cpuTime = kDecodingCpuTime);

}  // namespace imaging
