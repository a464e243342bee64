#include "imaging/DecodingWork.h"

// clang-format off
#include <jerror.h>
// clang-format on

#include <ctime>

namespace imaging {

namespace {

std::int64_t ThreadCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The texts of the two codes, for whoever asks the error manager to format them.
const char* const kMessages[] = {"Too many scans in a progressive JPEG file", "Decoding took too long"};

extern "C" void CheckDecodingWork(j_common_ptr info) {
  // libjpeg calls this with the decoder it was attached to; the hook's own struct begins with the manager.
  auto* decoder = reinterpret_cast<j_decompress_ptr>(info);
  const auto* limit = reinterpret_cast<const DecodingWorkLimit*>(decoder->progress);
  // The scan number counts from the start-of-scan marker on, before any of that scan's data is decoded.
  if (decoder->input_scan_number > kMaxScans) ERREXIT(decoder, kTooManyScans);
  if (ThreadCpuNanoseconds() >= limit->cpuDeadline) ERREXIT(decoder, kDecodingTooLong);
}

}  // namespace

void LimitDecodingWork(jpeg_decompress_struct& decoder, DecodingWorkLimit& limit,
                       std::chrono::nanoseconds cpuTime) {
  limit = {};
  limit.manager.progress_monitor = CheckDecodingWork;
  limit.cpuDeadline = ThreadCpuNanoseconds() + cpuTime.count();
  decoder.progress = &limit.manager;
  decoder.err->addon_message_table = kMessages;
  decoder.err->first_addon_message = kTooManyScans;
  decoder.err->last_addon_message = kDecodingTooLong;
}

}  // namespace imaging
