#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

enum class JpegKind { Colour, Grayscale, Cmyk, AdobeCmyk, Progressive };

// A small JPEG made with libjpeg: coloured blocks of 32×32 pixels, so that each copy pixel can be traced to
// its source block. CMYK files carry the same colours as the colour file (no black ink).
std::vector<std::uint8_t> MakeJpeg(int width, int height, JpegKind kind = JpegKind::Colour);

// The same file with its frame header (baseline or progressive) declaring another size.
std::vector<std::uint8_t> DeclaringSize(std::vector<std::uint8_t> jpeg, int width, int height);

// The colour the fixture puts at (x, y).
void FixtureColour(int x, int y, std::uint8_t rgb[3]);

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};
// Decodes a colour or grayscale JPEG to RGB (for checking what the system wrote).
DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> jpeg);

struct JpegMarker {
  int code;                           // 0xD8 for SOI, 0xE0 for APP0, ...
  std::vector<std::uint8_t> payload;  // without the length bytes
};
// The markers of a file from SOI up to and including SOS.
std::vector<JpegMarker> ReadJpegMarkers(std::span<const std::uint8_t> jpeg);

// The quantisation table of the standard luminance (0) or chrominance (1) table scaled to a quality, in
// zigzag order, as a baseline encoder writes it.
std::vector<std::uint8_t> StandardQuantTable(int which, int quality);

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes);
std::string EncodeBase64(std::span<const std::uint8_t> bytes, int lineLength = 0);

}  // namespace testing_support
