#include "tests/support/JpegFixtures.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace {

extern "C" void ThrowOnError(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  info->err->format_message(info, text);
  throw std::runtime_error(text);
}

// libjpeg here is compiled C with exceptions passing through it (GCC builds it with unwind tables), which
// is enough for test fixtures.
struct Encoder {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  Encoder() {
    info.err = jpeg_std_error(&errors);
    errors.error_exit = ThrowOnError;
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
  }
  ~Encoder() {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace

std::vector<std::uint8_t> DeclaringSize(std::vector<std::uint8_t> jpeg, int width, int height) {
  for (std::size_t at = 0; at + 9 <= jpeg.size(); ++at) {
    if (jpeg[at] != 0xFF || (jpeg[at + 1] != 0xC0 && jpeg[at + 1] != 0xC2)) continue;
    jpeg[at + 5] = std::uint8_t(height >> 8), jpeg[at + 6] = std::uint8_t(height);
    jpeg[at + 7] = std::uint8_t(width >> 8), jpeg[at + 8] = std::uint8_t(width);
    return jpeg;
  }
  throw std::runtime_error("no frame header");
}

void FixtureColour(int x, int y, std::uint8_t rgb[3]) {
  const unsigned block = unsigned(x / 32) * 7919u + unsigned(y / 32) * 104729u;
  rgb[0] = std::uint8_t(40 + (block * 37u) % 176u);
  rgb[1] = std::uint8_t(40 + (block * 91u) % 176u);
  rgb[2] = std::uint8_t(40 + (block * 53u) % 176u);
}

std::vector<std::uint8_t> MakeJpeg(int width, int height, JpegKind kind) {
  Encoder encoder;
  jpeg_compress_struct& info = encoder.info;
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  const bool cmyk = kind == JpegKind::Cmyk || kind == JpegKind::AdobeCmyk;
  info.input_components = kind == JpegKind::Grayscale ? 1 : cmyk ? 4 : 3;
  info.in_color_space = kind == JpegKind::Grayscale ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  if (kind == JpegKind::Progressive) jpeg_simple_progression(&info);
  if (kind == JpegKind::Cmyk) info.write_Adobe_marker = FALSE;
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(info.input_components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t rgb[3];
      FixtureColour(x, y, rgb);
      std::uint8_t* out = &row[std::size_t(x) * std::size_t(info.input_components)];
      if (kind == JpegKind::Grayscale) {
        out[0] = rgb[1];
      } else if (kind == JpegKind::AdobeCmyk) {  // inverted inks, as Adobe writes them
        out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2], out[3] = 255;
      } else if (kind == JpegKind::Cmyk) {
        out[0] = std::uint8_t(255 - rgb[0]), out[1] = std::uint8_t(255 - rgb[1]);
        out[2] = std::uint8_t(255 - rgb[2]), out[3] = 0;
      } else {
        out[0] = rgb[0], out[1] = rgb[1], out[2] = rgb[2];
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  return {encoder.buffer, encoder.buffer + encoder.size};
}

DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  errors.error_exit = ThrowOnError;
  jpeg_create_decompress(&info);
  struct Destroy {
    jpeg_decompress_struct* info;
    ~Destroy() { jpeg_destroy_decompress(info); }
  } destroy{&info};
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  DecodedJpeg decoded;
  decoded.width = int(info.output_width);
  decoded.height = int(info.output_height);
  decoded.rgb.resize(std::size_t(decoded.width) * std::size_t(decoded.height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &decoded.rgb[std::size_t(info.output_scanline) * std::size_t(decoded.width) * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return decoded;
}

std::vector<JpegMarker> ReadJpegMarkers(std::span<const std::uint8_t> jpeg) {
  std::vector<JpegMarker> markers;
  std::size_t at = 0;
  while (at + 1 < jpeg.size()) {
    if (jpeg[at] != 0xFF) throw std::runtime_error("not at a marker");
    const int code = jpeg[at + 1];
    at += 2;
    if (code == 0xD8) {
      markers.push_back({code, {}});
      continue;
    }
    if (at + 2 > jpeg.size()) throw std::runtime_error("cut short");
    const std::size_t length = std::size_t(jpeg[at]) << 8 | jpeg[at + 1];
    if (length < 2 || at + length > jpeg.size()) throw std::runtime_error("bad length");
    markers.push_back(
        {code, {jpeg.begin() + std::ptrdiff_t(at + 2), jpeg.begin() + std::ptrdiff_t(at + length)}});
    at += length;
    if (code == 0xDA) break;
  }
  return markers;
}

std::vector<std::uint8_t> StandardQuantTable(int which, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  const int* base = which == 0 ? kLuminance : kChrominance;
  std::vector<std::uint8_t> table(64);
  for (int i = 0; i < 64; ++i) {
    int value = (base[kZigzag[i]] * scale + 50) / 100;
    table[std::size_t(i)] = std::uint8_t(std::clamp(value, 1, 255));
  }
  return table;
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes, int lineLength) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  int onLine = 0;
  auto put = [&](char c) {
    if (lineLength > 0 && onLine == lineLength) {
      text += "\r\n";
      onLine = 0;
    }
    text += c;
    ++onLine;
  };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned bits = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
    put(kAlphabet[bits >> 18]), put(kAlphabet[bits >> 12 & 63]), put(kAlphabet[bits >> 6 & 63]);
    put(kAlphabet[bits & 63]);
  }
  if (bytes.size() - i == 1) {
    const unsigned bits = unsigned(bytes[i]) << 16;
    put(kAlphabet[bits >> 18]), put(kAlphabet[bits >> 12 & 63]), put('='), put('=');
  } else if (bytes.size() - i == 2) {
    const unsigned bits = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8;
    put(kAlphabet[bits >> 18]), put(kAlphabet[bits >> 12 & 63]), put(kAlphabet[bits >> 6 & 63]), put('=');
  }
  return text;
}

}  // namespace testing_support
