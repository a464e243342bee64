#include <gtest/gtest.h>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "imaging/ReducedCopies.h"
#include "tests/support/JpegFixtures.h"

namespace {

using imaging::MakeReducedCopies;
using testing_support::DecodeJpeg;
using testing_support::JpegKind;
using testing_support::MakeJpeg;

int JpegErrorCode(std::span<const std::uint8_t> bytes, std::size_t memory = rtl::kPictureWorkMemory) {
  try {
    MakeReducedCopies(bytes, 306, 212, memory);
  } catch (const imaging::EJpegError& error) {
    EXPECT_EQ(std::string(error.what()), "JPEG エラー #" + std::to_string(error.code()));
    return error.code();
  }
  return 0;
}

// Mean absolute difference between a decoded copy and the fixture's colours at the source pixels that
// nearest-neighbour selection (source = copy position × source size / copy size) picks.
double MeanErrorAgainstFixture(const testing_support::DecodedJpeg& copy, int sourceWidth, int sourceHeight,
                               bool grayscale) {
  double total = 0;
  for (int y = 0; y < copy.height; ++y) {
    for (int x = 0; x < copy.width; ++x) {
      std::uint8_t expected[3];
      testing_support::FixtureColour(x * sourceWidth / copy.width, y * sourceHeight / copy.height, expected);
      const std::uint8_t* actual = &copy.rgb[(std::size_t(y) * std::size_t(copy.width) + std::size_t(x)) * 3];
      for (int c = 0; c < 3; ++c)
        total += std::abs(int(actual[c]) - int(grayscale ? expected[1] : expected[c]));
    }
  }
  return total / (double(copy.width) * copy.height * 3);
}

class ReducedCopiesOfKind : public testing::TestWithParam<JpegKind> {};

TEST_P(ReducedCopiesOfKind, CopiesAreQuarterAndHalfSizeWithTheSourceColours) {
  const bool grayscale = GetParam() == JpegKind::Grayscale;
  const auto jpeg = MakeJpeg(801, 601, GetParam());
  const auto copies = MakeReducedCopies(jpeg, 306, 212);
  EXPECT_EQ(copies.width, 801);
  EXPECT_EQ(copies.height, 601);

  const auto quarter = DecodeJpeg(copies.quarter.bytes());
  const auto half = DecodeJpeg(copies.half.bytes());
  EXPECT_EQ(std::tie(quarter.width, quarter.height), std::make_tuple(200, 150));
  EXPECT_EQ(std::tie(half.width, half.height), std::make_tuple(400, 300));
  // Two lossy generations (the fixture at 95, the copy at 90 with half-resolution chroma) of flat blocks
  // (8×8 in the quarter copy, not aligned to its 16×16 units): a small error on average, while a wrong
  // mapping, colour conversion or orientation gives tens.
  EXPECT_LT(MeanErrorAgainstFixture(quarter, 801, 601, grayscale), 12.0);
  EXPECT_LT(MeanErrorAgainstFixture(half, 801, 601, grayscale), 6.0);

  EXPECT_EQ(copies.preview.width, 306);
  EXPECT_EQ(copies.preview.height, 212);
  ASSERT_EQ(copies.preview.rgb.size(), 306u * 212u * 3u);
  testing_support::DecodedJpeg preview{copies.preview.width, copies.preview.height, copies.preview.rgb};
  EXPECT_LT(MeanErrorAgainstFixture(preview, 801, 601, grayscale), 6.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReducedCopiesOfKind,
                         testing::Values(JpegKind::Colour, JpegKind::Grayscale, JpegKind::Cmyk,
                                         JpegKind::AdobeCmyk, JpegKind::Progressive));

TEST(ReducedCopies, TinyPicturesGiveEmptyCopiesWhereASideIsZero) {
  struct Case {
    int width, height;
    int quarterWidth, quarterHeight, halfWidth, halfHeight;
  };
  for (const Case& c :
       {Case{3, 3, 0, 0, 1, 1}, Case{1, 1, 0, 0, 0, 0}, Case{8, 3, 2, 0, 4, 1}, Case{4, 4, 1, 1, 2, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto copies = MakeReducedCopies(MakeJpeg(c.width, c.height), 306, 212);
    for (auto [copy, width, height] : {std::tuple{&copies.quarter, c.quarterWidth, c.quarterHeight},
                                       std::tuple{&copies.half, c.halfWidth, c.halfHeight}}) {
      if (width == 0 || height == 0) {
        EXPECT_TRUE(copy->bytes().empty());
      } else {
        const auto decoded = DecodeJpeg(copy->bytes());
        EXPECT_EQ(std::tie(decoded.width, decoded.height), std::tie(width, height));
      }
    }
    EXPECT_EQ(std::tie(copies.preview.width, copies.preview.height), std::tie(c.width, c.height));
  }
}

TEST(ReducedCopies, CopiesAreBaselineQuality90With420AndOnlyAJfifHeader) {
  const auto copies = MakeReducedCopies(MakeJpeg(801, 601, JpegKind::Progressive), 306, 212);
  for (auto* copy : {&copies.quarter, &copies.half}) {
    const auto markers = testing_support::ReadJpegMarkers(copy->bytes());
    std::vector<int> codes;
    for (auto& marker : markers) codes.push_back(marker.code);
    // SOI, APP0 (JFIF), two DQT, SOF0, four DHT, SOS: no restart interval, no other APPn, no comment.
    EXPECT_EQ(codes, (std::vector<int>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));

    const auto& jfif = markers[1].payload;
    ASSERT_EQ(jfif.size(), 14u);
    EXPECT_EQ(std::string(jfif.begin(), jfif.begin() + 5), std::string("JFIF\0", 5));
    EXPECT_EQ(jfif[5], 1);  // version 1.01
    EXPECT_EQ(jfif[6], 1);
    EXPECT_EQ(jfif[7], 0);  // no unit: aspect ratio
    EXPECT_EQ(jfif[8] << 8 | jfif[9], 1);
    EXPECT_EQ(jfif[10] << 8 | jfif[11], 1);
    EXPECT_EQ(jfif[12], 0);  // no thumbnail
    EXPECT_EQ(jfif[13], 0);

    for (int table = 0; table < 2; ++table) {
      const auto& dqt = markers[2 + std::size_t(table)].payload;
      ASSERT_EQ(dqt.size(), 65u);
      EXPECT_EQ(dqt[0], table);  // 8-bit precision, table number
      EXPECT_EQ(std::vector<std::uint8_t>(dqt.begin() + 1, dqt.end()),
                testing_support::StandardQuantTable(table, 90));
    }

    const auto& sof = markers[4].payload;
    ASSERT_EQ(sof.size(), 15u);
    EXPECT_EQ(sof[5], 3);      // components
    EXPECT_EQ(sof[7], 0x22);   // Y 2×2
    EXPECT_EQ(sof[10], 0x11);  // Cb 1×1
    EXPECT_EQ(sof[13], 0x11);  // Cr 1×1
    EXPECT_EQ(std::vector<int>({sof[8], sof[11], sof[14]}),
              (std::vector<int>{0, 1, 1}));  // quantisation tables

    // The standard luminance DC table: counts 0 1 5 1 1 1 1 1 1 0 ..., symbols 0..11.
    const auto& dcTable = markers[5].payload;
    EXPECT_EQ(dcTable[0], 0x00);
    EXPECT_EQ(std::vector<std::uint8_t>(dcTable.begin() + 1, dcTable.begin() + 17),
              (std::vector<std::uint8_t>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(ReducedCopies, UnreadableBytesGiveTheJpegLibraryCode) {
  const std::vector<std::uint8_t> notJpeg = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  const std::vector<std::uint8_t> noImage = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(JpegErrorCode({}), 42);
  EXPECT_EQ(JpegErrorCode(notJpeg), 53);
  EXPECT_EQ(JpegErrorCode(noImage), 51);
  EXPECT_EQ(JpegErrorCode(std::vector<std::uint8_t>{0xFF, 0xD8}), JWRN_JPEG_EOF);  // cut after its start
}

TEST(ReducedCopies, AHeaderDeclaringAHugePictureIsRefusedBeforeDecoding) {
  // A tiny file whose frame header claims a picture far larger than any camera's: without a limit the
  // decoder would spend many seconds producing rows from no data.
  auto jpeg = MakeJpeg(16, 16);
  const std::uint8_t startOfFrame[] = {0xFF, 0xC0};
  auto frame = std::search(jpeg.begin(), jpeg.end(), std::begin(startOfFrame), std::end(startOfFrame));
  ASSERT_NE(frame, jpeg.end());
  const std::size_t at = std::size_t(frame - jpeg.begin());
  struct Case {
    int width, height;
    int code;
  };
  for (const Case c : {Case{16384, 8193, JERR_IMAGE_TOO_BIG}, Case{65000, 65000, JERR_IMAGE_TOO_BIG}}) {
    jpeg[at + 5] = std::uint8_t(c.height >> 8), jpeg[at + 6] = std::uint8_t(c.height);
    jpeg[at + 7] = std::uint8_t(c.width >> 8), jpeg[at + 8] = std::uint8_t(c.width);
    EXPECT_EQ(JpegErrorCode(jpeg), c.code) << c.width << "x" << c.height;
  }
}

// A file cut short anywhere is refused with the code of libjpeg's "premature end" warning, instead of copies
// whose missing part libjpeg made up as grey.
TEST(ReducedCopies, AProgressivePictureNeedingMoreMemoryThanItsDecodingMayTakeFailsAsOutOfMemory) {
  // A file of a few hundred bytes declaring 11585×11585 pixels, just under the pixel limit: libjpeg would
  // keep every coefficient of it, about 800 MB.
  const auto huge = testing_support::DeclaringSize(MakeJpeg(16, 16, JpegKind::Progressive), 11585, 11585);
  EXPECT_EQ(JpegErrorCode(huge), JERR_OUT_OF_MEMORY);

  // An ordinary progressive photograph decodes within the usual allowance, not within a megabyte.
  const auto photo = MakeJpeg(801, 601, JpegKind::Progressive);
  EXPECT_EQ(JpegErrorCode(photo), 0);
  EXPECT_EQ(JpegErrorCode(photo, std::size_t(1) << 20), JERR_OUT_OF_MEMORY);
}

// A scan repeated thousands of times makes the decoder go over the whole picture again for each few bytes.
// Up to the limit a file is a picture like any other; beyond it, it is refused before the scan over the limit
// is decoded.
TEST(ReducedCopies, APictureWithMoreScansThanTheLimitIsRefused) {
  struct Case {
    int scans;
    int code;
  };
  for (const Case c : {Case{imaging::kMaxScans, 0}, Case{imaging::kMaxScans + 1, imaging::kTooManyScans},
                       Case{5000, imaging::kTooManyScans}}) {
    SCOPED_TRACE(c.scans);
    const auto bomb = testing_support::MakeScanBomb(801, 601, c.scans);
    ASSERT_EQ(testing_support::ScanOffsets(bomb).size(), std::size_t(c.scans));
    EXPECT_EQ(JpegErrorCode(bomb), c.code);
  }
  const auto copies =
      MakeReducedCopies(testing_support::MakeScanBomb(801, 601, imaging::kMaxScans), 306, 212);
  EXPECT_LT(MeanErrorAgainstFixture(DecodeJpeg(copies.half.bytes()), 801, 601, false), 6.0);
}

// The CPU limit holds wherever libjpeg spends its time: reading the scans of a progressive file before its
// first row, and giving out the rows of either kind. No CPU time at all fails each at the first check.
TEST(ReducedCopies, APassBeyondItsCpuTimeIsRefused) {
  for (JpegKind kind : {JpegKind::Colour, JpegKind::Progressive}) {
    SCOPED_TRACE(int(kind));
    const auto jpeg = MakeJpeg(801, 601, kind);
    try {
      MakeReducedCopies(jpeg, 306, 212, rtl::kPictureWorkMemory, std::chrono::nanoseconds(0));
      ADD_FAILURE() << "decoded";
    } catch (const imaging::EJpegError& error) {
      EXPECT_EQ(error.code(), imaging::kDecodingTooLong);
      EXPECT_STREQ(error.what(), "JPEG エラー #1001");
    }
    EXPECT_EQ(JpegErrorCode(jpeg), 0);
  }
}

TEST(ReducedCopies, AJpegCutShortIsRefused) {
  for (JpegKind kind : {JpegKind::Colour, JpegKind::Progressive}) {
    const auto jpeg = MakeJpeg(801, 601, kind);
    const auto markers = testing_support::ReadJpegMarkers(jpeg);
    std::size_t headerLength = 0;  // up to the end of the (first) SOS segment
    for (auto& marker : markers) headerLength += 2 + (marker.code == 0xD8 ? 0 : marker.payload.size() + 2);
    for (std::size_t length :
         {std::size_t(20), headerLength, jpeg.size() / 10, jpeg.size() / 2, jpeg.size() - 2}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << ", " << length << " of " << jpeg.size());
      const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(length));
      testing::internal::CaptureStderr();
      EXPECT_EQ(JpegErrorCode(cut), JWRN_JPEG_EOF);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the library prints nothing
    }
  }
}

// Other warnings stay silent and the picture is whole: bytes some cameras put between markers or after the
// end of the picture.
TEST(ReducedCopies, ExtraBytesAroundAWholePictureAreAccepted) {
  const auto jpeg = MakeJpeg(801, 601);
  auto betweenMarkers = jpeg;
  const std::uint8_t quantisationMarker[] = {0xFF, 0xDB};
  const auto at = std::search(betweenMarkers.begin(), betweenMarkers.end(), std::begin(quantisationMarker),
                              std::end(quantisationMarker));
  ASSERT_NE(at, betweenMarkers.end());
  betweenMarkers.insert(at, {0x00, 0x12, 0x34});
  auto afterTheEnd = jpeg;
  afterTheEnd.insert(afterTheEnd.end(), 300, 0x55);
  for (const auto& bytes : {betweenMarkers, afterTheEnd}) {
    testing::internal::CaptureStderr();
    const auto copies = MakeReducedCopies(bytes, 306, 212);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto half = DecodeJpeg(copies.half.bytes());
    ASSERT_EQ(std::tie(half.width, half.height), std::make_tuple(400, 300));
    EXPECT_LT(MeanErrorAgainstFixture(half, 801, 601, false), 6.0);
  }
}

// libjpeg reads on through damage and makes up what it cannot decode; a photograph decoded so would be filed
// with grey blocks or shifted colours. Each kind of damage is refused with the code of the warning that
// tells of it, and the library prints nothing.
TEST(ReducedCopies, DamagedPicturesAreRefusedWithTheCodeOfTheDamage) {
  for (const auto& damaged : testing_support::DamagedPhotos()) {
    SCOPED_TRACE(damaged.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(JpegErrorCode(damaged.bytes), damaged.code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// What libjpeg warns of but decodes whole: every pixel is the photograph's, so the copies are the very
// copies of the photograph without the oddity.
TEST(ReducedCopies, OdditiesThatHoldNoPixelGiveTheSameCopies) {
  const auto clean = MakeReducedCopies(testing_support::Photo1200x900(), 306, 212);
  const auto bytesOf = [](const imaging::EncodedJpeg& copy) {
    return std::vector<std::uint8_t>(copy.bytes().begin(), copy.bytes().end());
  };
  for (const auto& odd : testing_support::HarmlessOddPhotos()) {
    SCOPED_TRACE(odd.what);
    testing::internal::CaptureStderr();
    const auto copies = MakeReducedCopies(odd.bytes, 306, 212);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(bytesOf(copies.quarter), bytesOf(clean.quarter));
    EXPECT_EQ(bytesOf(copies.half), bytesOf(clean.half));
    EXPECT_EQ(copies.preview.rgb, clean.preview.rgb);
  }
}

}  // namespace
