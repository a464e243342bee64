/*
 * Makes JPEG test pictures with libjpeg and edits or damages them byte by byte. Encoder and
 * DecodeJpeg wrap libjpeg so that its fatal errors become std::runtime_error. MakePhotoJpeg,
 * MakeJpeg and MakeScanBomb fill rows from deterministic noise or flat colour blocks. The editing
 * helpers find markers by scanning for 0xFF pairs and return changed copies. DamagedPhotos and
 * HarmlessOddPhotos build their lists once from these helpers, pairing each damaged file with the
 * libjpeg warning code it is meant to trigger.
 */
#include "tests/support/JpegFixtures.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testing_support {

namespace {

// Installed as error_exit, so a fatal libjpeg error unwinds to the caller as an exception carrying
// libjpeg's own message instead of ending the process. It must never return, since libjpeg does
// not expect error_exit to.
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
  // With a null buffer, jpeg_mem_dest has libjpeg allocate and grow the output buffer itself.
  // buffer and size are complete only after jpeg_finish_compress. The destructor frees the buffer
  // whether or not compression finished.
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

// The base quantization tables in row-major order of the 8×8 block, which StandardQuantTable
// scales by quality.
constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// For each position in zigzag order, the row-major index it reads. Entry 2 holds 8, the first
// coefficient of the second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A value in 0..1 for each point of an integer lattice, from a fixed hash.
double LatticeValue(int x, int y, unsigned seed) {
  // Mixes coordinates and seed with unsigned wrap-around, then keeps the low 16 bits. The result
  // is a multiple of 1/65535 between 0 and 1, the same for the same inputs.
  unsigned h = unsigned(x) * 374761393u + unsigned(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return double((h ^ (h >> 16)) & 0xFFFFu) / 65535.0;
}

// Fractal value noise: octaves of smoothly interpolated lattice values, each of twice the detail and
// about half the weight of the one before.
double FractalNoise(double x, double y, unsigned seed) {
  // The first octave has a lattice cell of 256 pixels (scale 1/256). Each later octave halves the
  // cell and multiplies the weight by 0.55, so the seven weights are 0.5, 0.275, … and sum to
  // about 1.09 at most.
  double sum = 0, weight = 0.5, scale = 1.0 / 256;
  for (int octave = 0; octave < 7; ++octave, weight *= 0.55, scale *= 2) {
    const double fx = x * scale, fy = y * scale;
    const int x0 = int(fx), y0 = int(fy);
    const double tx = fx - x0, ty = fy - y0;
    // Smoothstep weights (3t² − 2t³) make each octave's surface smooth at the lattice points,
    // rather than creased as plain linear blending would leave it.
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    // Each octave draws from its own lattice, so the lattices of different octaves do not line up.
    const unsigned octaveSeed = seed * 31u + unsigned(octave);
    const double top =
        LatticeValue(x0, y0, octaveSeed) * (1 - sx) + LatticeValue(x0 + 1, y0, octaveSeed) * sx;
    const double bottom =
        LatticeValue(x0, y0 + 1, octaveSeed) * (1 - sx) + LatticeValue(x0 + 1, y0 + 1, octaveSeed) * sx;
    sum += weight * (top * (1 - sy) + bottom * sy);
  }
  return sum;
}

}  // namespace

std::vector<std::uint8_t> MakePhotoJpeg(int width, int height, PhotoOptions options) {
  Encoder encoder;
  jpeg_compress_struct& info = encoder.info;
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // TRUE keeps every quantization value within 8 bits.
  jpeg_set_quality(&info, 92, TRUE);
  if (options.progressive) jpeg_simple_progression(&info);
  // A restart marker after each row of MCUs, which RestartMarkerAfter needs for the resync case.
  if (options.restartEveryRow) info.restart_in_rows = 1;
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // One brightness term shared by the three channels makes them vary together. Each channel
      // also adds its own noise (seeds 1 to 3) and a per-pixel grain of about ±14.
      const double brightness = FractalNoise(x, y, 7) * 0.4;
      for (unsigned c = 0; c < 3; ++c) {
        const double grain = (LatticeValue(x, y, 11 + c) - 0.5) * 28;  // a sensor's noise, pixel by pixel
        // Worked value: noise 0.5 and brightness 0.2 give 255 × 0.6 − 50 = 103 before grain, and
        // the clamp keeps the result in 0..255.
        const double value = 255 * (FractalNoise(x, y, 1 + c) * 0.8 + brightness) - 50 + grain;
        row[std::size_t(x) * 3 + c] = std::uint8_t(std::clamp(value, 0.0, 255.0));
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // Copies the bytes out of libjpeg's buffer before the Encoder frees it.
  return {encoder.buffer, encoder.buffer + encoder.size};
}

std::vector<std::uint8_t> CutWithEndMarker(std::span<const std::uint8_t> jpeg, std::size_t length) {
  // A length past the end keeps the whole file, so the result is the full picture with a second
  // end marker.
  std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(std::min(length, jpeg.size())));
  cut.insert(cut.end(), {0xFF, 0xD9});
  return cut;
}

std::vector<std::uint8_t> Scrambled(std::span<const std::uint8_t> jpeg, std::size_t at, std::size_t length,
                                    unsigned seed) {
  if (at + length > jpeg.size()) throw std::runtime_error("scrambling past the end");
  std::vector<std::uint8_t> scrambled(jpeg.begin(), jpeg.end());
  std::minstd_rand random(seed);
  // random() % 255 yields 0..254, so no written byte is 0xFF and the garble never forms a marker.
  // The fixed seed gives the same bytes on every run.
  for (std::size_t i = at; i < at + length; ++i) scrambled[i] = std::uint8_t(random() % 255);
  return scrambled;
}

std::vector<std::size_t> ScanOffsets(std::span<const std::uint8_t> jpeg) {
  std::vector<std::size_t> offsets;
  // Any 0xFF 0xDA pair counts, so the list holds every start-of-scan marker, with the first scan
  // at index 0.
  for (std::size_t at = 0; at + 1 < jpeg.size(); ++at)
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA) offsets.push_back(at);
  return offsets;
}

std::vector<std::uint8_t> WithBytesBefore(std::span<const std::uint8_t> jpeg, int code,
                                          std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> changed(jpeg.begin(), jpeg.end());
  // Starts at 2 to pass over the start-of-image marker. Only the first match gets the bytes, so
  // they land between the segment before it and that marker.
  for (std::size_t at = 2; at + 1 < changed.size(); ++at) {
    if (changed[at] != 0xFF || changed[at + 1] != code) continue;
    changed.insert(changed.begin() + std::ptrdiff_t(at), bytes.begin(), bytes.end());
    return changed;
  }
  throw std::runtime_error("no such marker");
}

std::vector<std::uint8_t> WithSegment(std::span<const std::uint8_t> jpeg, int code,
                                      std::span<const std::uint8_t> payload) {
  // Needs an APP0 segment right after the start-of-image marker, and `after` is the offset just
  // past it, since its length field counts its own two bytes. The new segment's length also counts
  // itself, so a 6-byte payload gives 0x00 0x08.
  if (jpeg.size() < 6 || jpeg[2] != 0xFF || jpeg[3] != 0xE0) throw std::runtime_error("no JFIF segment");
  const std::size_t after = 4 + (std::size_t(jpeg[4]) << 8 | jpeg[5]);
  const std::size_t length = payload.size() + 2;
  std::vector<std::uint8_t> segment = {0xFF, std::uint8_t(code), std::uint8_t(length >> 8),
                                       std::uint8_t(length)};
  segment.insert(segment.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> changed(jpeg.begin(), jpeg.end());
  changed.insert(changed.begin() + std::ptrdiff_t(after), segment.begin(), segment.end());
  return changed;
}

namespace {

// The byte of a start-of-scan segment that holds its successive approximation (Ah in the high half, Al in
// the low), and the one before it, the end of its spectral selection (Se).
std::size_t ApproximationByteOfScan(std::span<const std::uint8_t> jpeg, std::size_t scan) {
  // The start-of-scan length counts its own two bytes, and the segment ends with Se and then the
  // approximation byte. So the last byte, at + 2 + length − 1, is the approximation byte; for a
  // three-component scan of length 12 it sits at at + 13.
  const std::size_t at = ScanOffsets(jpeg).at(scan);
  const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
  return at + 2 + length - 1;
}

// The offset of the first restart marker RSTn at or after `from`.
std::size_t RestartMarkerAfter(std::span<const std::uint8_t> jpeg, std::size_t from) {
  for (std::size_t at = from; at + 1 < jpeg.size(); ++at)
    if (jpeg[at] == 0xFF && jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) return at;
  throw std::runtime_error("no restart marker");
}

}  // namespace

const std::vector<std::uint8_t>& Photo1200x900() {
  // Built on first use and kept for the life of the process. C++ runs the initialization only
  // once, even when threads race to it.
  static const std::vector<std::uint8_t> photo = MakePhotoJpeg(1200, 900);
  return photo;
}

const std::vector<DamagedJpeg>& DamagedPhotos() {
  static const std::vector<DamagedJpeg> damaged = [] {
    const auto& photo = Photo1200x900();
    const auto progressive = MakePhotoJpeg(1200, 900, {.progressive = true});
    const auto restarts = MakePhotoJpeg(1200, 900, {.restartEveryRow = true});
    const auto scans = ScanOffsets(progressive);
    // A kilobyte garbled a third of the way into a scan of the progressive picture.
    const auto garbledScan = [&](std::size_t scan) {
      // Needs a following scan, so `scan` must be below the last index or .at throws.
      const std::size_t begin = scans.at(scan), end = scans.at(scan + 1);
      return Scrambled(progressive, begin + (end - begin) / 3, 1024, 1);
    };
    std::vector<DamagedJpeg> cases = {
        {"cut to a tenth, an end marker added", CutWithEndMarker(photo, photo.size() / 10), JWRN_HIT_MARKER},
        {"4 KiB garbled in the middle", Scrambled(photo, photo.size() / 2, 4096, 1), JWRN_EXTRANEOUS_DATA},
        {"4 KiB garbled a little later", Scrambled(photo, photo.size() / 2 + 3 * 4096, 4096, 1),
         JWRN_EXTRANEOUS_DATA},
        {"a header declaring 11585×11585 over the data of 1200×900", DeclaringSize(photo, 11585, 11585),
         JWRN_HIT_MARKER},
        {"cut before its end marker", {photo.begin(), photo.end() - 2}, JWRN_JPEG_EOF},
        {"progressive, its first scan garbled", garbledScan(0), JWRN_HUFF_BAD_CODE},
        {"progressive, a scan of brightness detail garbled", garbledScan(1), JWRN_EXTRANEOUS_DATA},
        {"progressive, a scan of colour garbled", garbledScan(2), JWRN_HIT_MARKER},
        {"progressive, cut in a scan, an end marker added",
         CutWithEndMarker(progressive, scans.at(4) + (scans.at(5) - scans.at(4)) / 2), JWRN_HIT_MARKER},
    };
    // A refinement of the first scan's brightness by two bits, where the first scan left one.
    auto bogus = progressive;
    bogus[ApproximationByteOfScan(bogus, 6)] = 0x21;
    cases.push_back({"progressive, a scan refining what no scan sent", bogus, JWRN_BOGUS_PROGRESSION});
    // The restart markers count 0 to 7 in turn; one out of turn means intervals were lost.
    auto resync = restarts;
    const std::size_t restart = RestartMarkerAfter(resync, resync.size() / 2);
    // Adds 2 modulo 8 to the marker's number, skipping two numbers: RST3 becomes RST5, and RST7
    // wraps to RST1.
    resync[restart + 1] = std::uint8_t(0xD0 + (resync[restart + 1] - 0xD0 + 2) % 8);
    cases.push_back({"a restart marker out of turn", resync, JWRN_MUST_RESYNC});
    // A sequential scan whose header asks for the DC coefficients only.
    auto notSequential = photo;
    // The byte before the approximation byte is Se. Setting it to 0 makes the one scan of the
    // sequential file cover coefficient 0 only.
    notSequential[ApproximationByteOfScan(notSequential, 0) - 1] = 0;
    cases.push_back(
        {"a sequential frame with a scan header of a progressive one", notSequential, JWRN_NOT_SEQUENTIAL});
    return cases;
  }();
  return damaged;
}

const std::vector<OddJpeg>& HarmlessOddPhotos() {
  static const std::vector<OddJpeg> odd = [] {
    const auto& photo = Photo1200x900();
    const std::vector<std::uint8_t> stray = {0x00, 0x12, 0x34, 0x56};
    const std::vector<std::uint8_t> unknown = {'M', 'a', 'k', 'e', 'r', 0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<std::uint8_t> comment = {'w', 'a', 'r', 'd', ' ', '3'};
    // An Adobe segment whose colour transform code (7) the standard does not define.
    const std::vector<std::uint8_t> adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 7};
    auto jfif2 = photo;  // JFIF 2.01
    // Offset 11 is the JFIF major version byte. Before it come two bytes of start-of-image, two of
    // marker, two of length and the five-byte identifier.
    jfif2[11] = 2;
    auto trailing = photo;
    // None of the 300 added bytes is 0xFF, so no marker appears after the end marker.
    trailing.insert(trailing.end(), 300, 0x55);
    return std::vector<OddJpeg>{
        {"bytes between two header segments", WithBytesBefore(photo, 0xDB, stray)},
        {"an APP9 segment no reader knows", WithSegment(photo, 0xE9, unknown)},
        {"a comment segment", WithSegment(photo, 0xFE, comment)},
        {"an Adobe segment with an undefined colour transform", WithSegment(photo, 0xEE, adobe)},
        {"a JFIF segment of version 2", jfif2},
        {"bytes after the end marker", trailing},
    };
  }();
  return odd;
}

std::vector<std::uint8_t> DeclaringSize(std::vector<std::uint8_t> jpeg, int width, int height) {
  for (std::size_t at = 0; at + 9 <= jpeg.size(); ++at) {
    // 0xC0 and 0xC2 are the baseline and progressive frame headers. After the marker come two
    // length bytes and one precision byte, then height and width, big-endian, so 11585 is written
    // as 0x2D 0x41.
    if (jpeg[at] != 0xFF || (jpeg[at + 1] != 0xC0 && jpeg[at + 1] != 0xC2)) continue;
    jpeg[at + 5] = std::uint8_t(height >> 8), jpeg[at + 6] = std::uint8_t(height);
    jpeg[at + 7] = std::uint8_t(width >> 8), jpeg[at + 8] = std::uint8_t(width);
    return jpeg;
  }
  throw std::runtime_error("no frame header");
}

void FixtureColour(int x, int y, std::uint8_t rgb[3]) {
  // Pixels fall in flat 32×32 blocks, each with three components in 40..215. Block (1, 0),
  // covering x 32 to 63, gets 7919, so red is 40 + (7919 × 37) mod 176 = 40 + 139 = 179.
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
  // For plain Cmyk the Adobe segment is switched off, and below its inks are stored as 255 − rgb
  // with K 0, unlike AdobeCmyk's inverted values.
  if (kind == JpegKind::Cmyk) info.write_Adobe_marker = FALSE;
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(info.input_components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t rgb[3];
      FixtureColour(x, y, rgb);
      std::uint8_t* out = &row[std::size_t(x) * std::size_t(info.input_components)];
      if (kind == JpegKind::Grayscale) {
        // Grayscale keeps only the green component of the block colour.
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

std::vector<std::uint8_t> MakeScanBomb(int width, int height, int scans) {
  // The four scripted scans are the minimum, and scans − 4 copies of one AC scan are added: 10
  // scans gives 6 copies.
  if (scans < 4) throw std::runtime_error("a scan bomb has at least 4 scans");
  Encoder encoder;
  jpeg_compress_struct& info = encoder.info;
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  // The DC of all three components, then each component's AC coefficients, every scan at full precision (no
  // successive approximation): a scan repeated sets the same coefficients again, and no decoder warns.
  static const jpeg_scan_info script[] = {
      {3, {0, 1, 2, 0}, 0, 0, 0, 0},
      {1, {0, 0, 0, 0}, 1, 63, 0, 0},
      {1, {1, 0, 0, 0}, 1, 63, 0, 0},
      {1, {2, 0, 0, 0}, 1, 63, 0, 0},
  };
  // num_scans must match the four entries of the script, which libjpeg reads when compression
  // starts.
  info.scan_info = script;
  info.num_scans = 4;
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) FixtureColour(x, y, &row[std::size_t(x) * 3]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bomb(encoder.buffer, encoder.buffer + encoder.size);

  // The brightness scan runs from its start-of-scan marker to the first marker after its coded data (the
  // next scan's Huffman tables); its copies go right after it, where its own tables still hold.
  const std::size_t begin = ScanOffsets(bomb).at(1);
  // Starts after the start-of-scan header, whose length counts its own two bytes. It then walks
  // the coded data to the first 0xFF followed by a byte that is neither a stuffed 0x00 nor a
  // restart code, and .at throws if no such marker remains.
  std::size_t end = begin + 2 + (std::size_t(bomb[begin + 2]) << 8 | bomb[begin + 3]);
  while (!(bomb.at(end) == 0xFF && bomb.at(end + 1) != 0 && (bomb[end + 1] < 0xD0 || bomb[end + 1] > 0xD7)))
    ++end;
  const std::vector<std::uint8_t> scan(bomb.begin() + std::ptrdiff_t(begin),
                                       bomb.begin() + std::ptrdiff_t(end));
  std::vector<std::uint8_t> repeats;
  for (int i = 4; i < scans; ++i) repeats.insert(repeats.end(), scan.begin(), scan.end());
  // The copies go straight after the original scan, before the next scan's tables.
  bomb.insert(bomb.begin() + std::ptrdiff_t(end), repeats.begin(), repeats.end());
  return bomb;
}

DecodedJpeg DecodeJpeg(std::span<const std::uint8_t> jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  errors.error_exit = ThrowOnError;
  jpeg_create_decompress(&info);
  // The guard destroys the decompressor on every exit, including an exception thrown by
  // ThrowOnError mid-decode.
  struct Destroy {
    jpeg_decompress_struct* info;
    ~Destroy() { jpeg_destroy_decompress(info); }
  } destroy{&info};
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  // Set between reading the header and starting decompression, to get three bytes per pixel in
  // rgb.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  DecodedJpeg decoded;
  decoded.width = int(info.output_width);
  decoded.height = int(info.output_height);
  decoded.rgb.resize(std::size_t(decoded.width) * std::size_t(decoded.height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &decoded.rgb[std::size_t(info.output_scanline) * std::size_t(decoded.width) * 3];
    // Each scanline is read straight into its place in rgb. libjpeg warnings do not throw, so a
    // damaged file still decodes to the end unless a fatal error occurs.
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return decoded;
}

std::vector<JpegMarker> ReadJpegMarkers(std::span<const std::uint8_t> jpeg) {
  std::vector<JpegMarker> markers;
  std::size_t at = 0;
  // Walks segment by segment from the start. Start-of-image has no length, and every other marker
  // is followed by a big-endian length that counts its own two bytes, which the kept payload
  // excludes. It stops after the first start-of-scan, because coded data follows instead of
  // segments. Fill bytes or stray bytes between segments make it throw.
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
  // Quality 75 gives scale 50, so the first luminance entry becomes (16 × 50 + 50) / 100 = 8.
  // Quality 25 gives scale 200, making that entry 32. Results are clamped to 1..255.
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  const int* base = which == 0 ? kLuminance : kChrominance;
  std::vector<std::uint8_t> table(64);
  for (int i = 0; i < 64; ++i) {
    // Reading through kZigzag puts the table out in zigzag order rather than row by row.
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
  // Checked after the write, so both a failed open and a failed write throw.
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes, int lineLength) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  int onLine = 0;
  auto put = [&](char c) {
    // A line break goes before any character that would pass lineLength, so the text never ends
    // with CR LF. A lineLength of 0 or less means one unbroken line.
    if (lineLength > 0 && onLine == lineLength) {
      text += "\r\n";
      onLine = 0;
    }
    text += c;
    ++onLine;
  };
  std::size_t i = 0;
  // Each three bytes become four characters of six bits each, so "Man" gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned bits = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
    put(kAlphabet[bits >> 18]), put(kAlphabet[bits >> 12 & 63]), put(kAlphabet[bits >> 6 & 63]);
    put(kAlphabet[bits & 63]);
  }
  // One or two leftover bytes are padded with '=' to four characters, so "Ma" gives "TWE=".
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
