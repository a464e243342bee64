/*
 * Implements MinimalPipeline::Run: libjpeg decodes the upload into frame_ as packed RGB, Reduce
 * samples the quarter and half copies from it, Encode compresses each into encoded_, and WriteFile
 * stores the original bytes and both encodings. The members keep their capacity between calls, so
 * once a picture size has been seen, later runs reuse the buffers rather than grow them.
 */
#include "bench/picture/MinimalPipeline.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// Nearest-neighbour reduction of packed RGB: each output pixel copies the source pixel at the
// proportional row and column, so a 4000x3000 frame with divisor 4 gives 1000x750, and output
// column 3 reads source column 3*4000/1000 = 12.
void Reduce(const std::vector<std::uint8_t>& frame, int width, int height, int divisor,
            std::vector<std::uint8_t>& copy) {
  const int copyWidth = width / divisor, copyHeight = height / divisor;
  copy.resize(std::size_t(copyWidth) * std::size_t(copyHeight) * 3);
  std::uint8_t* out = copy.data();
  for (int y = 0; y < copyHeight; ++y) {
    const std::uint8_t* row = &frame[std::size_t(y * height / copyHeight) * std::size_t(width) * 3];
    for (int x = 0; x < copyWidth; ++x, out += 3) {
      const std::uint8_t* pixel = row + std::size_t(x * width / copyWidth) * 3;
      out[0] = pixel[0], out[1] = pixel[1], out[2] = pixel[2];
    }
  }
}

void Encode(const std::vector<std::uint8_t>& pixels, int width, int height, std::vector<std::uint8_t>& out) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // The buffer is kept between runs; libjpeg only reallocates when it is too small.
  if (out.size() < std::size_t(width) * std::size_t(height))
    out.resize(std::size_t(width) * std::size_t(height));
  // jpeg_mem_dest writes into out's storage, starting with one byte per pixel of the copy; if the
  // encoding outgrows it, libjpeg allocates a larger buffer and updates buffer and size, which the
  // branch below copies back and frees.
  unsigned char* buffer = out.data();
  unsigned long size = out.size();
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  info.dct_method = JDCT_FLOAT;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<std::uint8_t*>(&pixels[std::size_t(info.next_scanline) * std::size_t(width) * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  if (buffer != out.data()) {
    out.assign(buffer, buffer + size);
    std::free(buffer);
  }
  // size is now the encoded length; shrinking keeps the vector's capacity, so the next call's
  // resize back up to width*height bytes does not allocate.
  out.resize(size);
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size, bool flush) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // A single write that moves fewer bytes than asked counts as a failure; with flush, fsync must
  // also succeed before the file counts as written.
  if (::write(fd, data, size) != ssize_t(size) || (flush && ::fsync(fd) != 0)) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  ::close(fd);
}

}  // namespace

void MinimalPipeline::Run(const std::vector<std::uint8_t>& jpeg, const std::string& folder, bool flush) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const int width = int(info.output_width), height = int(info.output_height);
  frame_.resize(std::size_t(width) * std::size_t(height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &frame_[std::size_t(info.output_scanline) * std::size_t(width) * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);

  // Each copy is sampled from the full frame, not from the other copy.
  Reduce(frame_, width, height, 4, quarter_);
  Encode(quarter_, width / 4, height / 4, encoded_[0]);
  Reduce(frame_, width, height, 2, half_);
  Encode(half_, width / 2, height / 2, encoded_[1]);

  // photo.jpg is the uploaded bytes as received, not a re-encoding.
  WriteFile(folder + "/photo.jpg", jpeg.data(), jpeg.size(), flush);
  WriteFile(folder + "/quarter.jpg", encoded_[0].data(), encoded_[0].size(), flush);
  WriteFile(folder + "/half.jpg", encoded_[1].data(), encoded_[1].size(), flush);
}
