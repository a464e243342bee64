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

// A photo-like JPEG: smooth shading with fine grain in three channels (fractal noise of a fixed seed), 4:2:0
// at quality 92 like a camera's, so that its coded data is as dense as a photograph's and damage in it shows
// as it would in a photograph. Optionally progressive, or with a restart marker after every row of blocks.
struct PhotoOptions {
  bool progressive = false;
  bool restartEveryRow = false;
};
std::vector<std::uint8_t> MakePhotoJpeg(int width, int height, PhotoOptions options = {});

// A progressive picture of MakeJpeg's colours in `scans` scans (at least 4), as a "scan bomb" is made: its
// brightness detail is sent in one scan at full precision, which a decoder takes again without complaint,
// and that scan is repeated until the file has `scans` scans. Each repeat is a few bytes a block row that the
// decoder works through over the whole picture.
std::vector<std::uint8_t> MakeScanBomb(int width, int height, int scans);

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

// Damage as a transfer or a disk leaves it, and harmless oddities some cameras write.
// The first `length` bytes with an end marker (FF D9) after them: a file cut short and closed again.
std::vector<std::uint8_t> CutWithEndMarker(std::span<const std::uint8_t> jpeg, std::size_t length);
// `length` bytes from `at` replaced by random bytes of a fixed seed, none of them FF (so no marker appears,
// as when a block of a file is garbled rather than cut).
std::vector<std::uint8_t> Scrambled(std::span<const std::uint8_t> jpeg, std::size_t at, std::size_t length,
                                    unsigned seed);
// The offsets of the file's start-of-scan markers (FF DA), in order.
std::vector<std::size_t> ScanOffsets(std::span<const std::uint8_t> jpeg);
// `bytes` put in front of the first marker `code` (e.g. 0xDB, the first quantisation table).
std::vector<std::uint8_t> WithBytesBefore(std::span<const std::uint8_t> jpeg, int code,
                                          std::span<const std::uint8_t> bytes);
// A marker segment `code` (e.g. 0xE9, an APP9 no reader knows) with `payload` put right after the JFIF
// segment.
std::vector<std::uint8_t> WithSegment(std::span<const std::uint8_t> jpeg, int code,
                                      std::span<const std::uint8_t> payload);

// A 1200×900 photo-like picture (MakePhotoJpeg), made once.
const std::vector<std::uint8_t>& Photo1200x900();

// The damage a photograph meets on its way, each made from a 1200×900 photo-like picture, with the code of
// the JPEG library's warning that tells of it.
struct DamagedJpeg {
  std::string what;
  std::vector<std::uint8_t> bytes;
  int code;
};
const std::vector<DamagedJpeg>& DamagedPhotos();

// Photo1200x900() with bytes some cameras and editors write that hold no pixel: each decodes to exactly the
// photograph's pixels.
struct OddJpeg {
  std::string what;
  std::vector<std::uint8_t> bytes;
};
const std::vector<OddJpeg>& HarmlessOddPhotos();

// The quantisation table of the standard luminance (0) or chrominance (1) table scaled to a quality, in
// zigzag order, as a baseline encoder writes it.
std::vector<std::uint8_t> StandardQuantTable(int which, int quality);

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes);
std::string EncodeBase64(std::span<const std::uint8_t> bytes, int lineLength = 0);

}  // namespace testing_support
