// JPEG decoding with the two reduced copies: any bytes either give copies of the sizes the photograph's
// header promises or the JPEG error; pictures above a small size are left out so that runs stay fast.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "imaging/ReducedCopies.h"

namespace {

constexpr long kMaxPixels = 512 * 512;

struct HeaderErrors {
  jpeg_error_mgr base;
  std::jmp_buf escape;
};

// The dimensions the header declares, or 0 × 0 when there is no readable header.
void DeclaredSize(const std::uint8_t* data, std::size_t size, long& width, long& height) {
  width = height = 0;
  if (size == 0) return;
  jpeg_decompress_struct info{};
  HeaderErrors errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<HeaderErrors*>(common->err)->escape, 1);
  };
  errors.base.emit_message = [](j_common_ptr, int) {};
  jpeg_create_decompress(&info);
  std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> owner(&info,
                                                                                   jpeg_destroy_decompress);
  if (setjmp(errors.escape) == 0) {
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
      width = info.image_width;
      height = info.image_height;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  long width, height;
  DeclaredSize(data, size, width, height);
  if (width * height > kMaxPixels) return 0;
  try {
    const imaging::ReducedCopies copies = imaging::MakeReducedCopies(std::span(data, size), 306, 212);
    if (copies.width != width || copies.height != height) std::abort();
    if ((copies.width / 4 == 0 || copies.height / 4 == 0) != copies.quarter.bytes().empty()) std::abort();
    if ((copies.width / 2 == 0 || copies.height / 2 == 0) != copies.half.bytes().empty()) std::abort();
    if (copies.preview.rgb.size() !=
        std::size_t(copies.preview.width) * std::size_t(copies.preview.height) * 3)
      std::abort();
  } catch (const imaging::EJpegError&) {
  }
  return 0;
}
