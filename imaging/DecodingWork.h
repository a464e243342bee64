#pragma once

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <chrono>
#include <cstdint>

namespace imaging {

// A JPEG file can make its decoder work far beyond what its size suggests: a progressive file may repeat a
// scan thousands of times, each a few bytes that libjpeg decodes over the whole picture again (27 s of CPU
// for one megabyte). Every decoder here is held to a number of scans and to a share of its thread's CPU.
//
// The most scans a file may have. libjpeg's standard progression writes 10 for a colour photograph, 6 for
// grayscale, 14 for RGB and 18 for CMYK; cameras and phones write one (baseline) or the standard 10.
inline constexpr int kMaxScans = 64;
// The CPU time of its thread a decode may take, from when its limit is attached: CPU, not the clock, so that
// a busy machine does not fail a photograph. The largest pictures the decoder accepts take about a second
// on one core (a 134-megapixel baseline file, a 24-megapixel progressive one), a 64-scan bomb of 12
// megapixels a quarter of one; past 5 s only a file made to cost its decoder is left.
inline constexpr std::chrono::nanoseconds kDecodingCpuTime = std::chrono::seconds(5);

// The codes of the two refusals, added to libjpeg's messages as an application's own are (from 1000, far
// above the library's): "JPEG エラー #1000" for a file with more scans than kMaxScans, "#1001" for a decode
// that ran past its CPU time.
inline constexpr int kTooManyScans = 1000;
inline constexpr int kDecodingTooLong = 1001;

// libjpeg's progress hook with what it checks. The decoder must not outlive it, nor move it.
struct DecodingWorkLimit {
  jpeg_progress_mgr manager;
  std::int64_t cpuDeadline;  // nanoseconds of the thread's CPU clock
};

// Holds `decoder` (created, with its error manager) to kMaxScans scans and to `cpuTime` of the calling
// thread's CPU from now on. libjpeg calls the hook before each row of a scan it reads and each row it
// gives out; over a limit the hook fails the decoder through its error manager (error_exit) with
// kTooManyScans or kDecodingTooLong.
void LimitDecodingWork(jpeg_decompress_struct& decoder, DecodingWorkLimit& limit,
                       std::chrono::nanoseconds cpuTime = kDecodingCpuTime);

}  // namespace imaging
