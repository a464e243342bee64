// STUDY_DATE parsing: either the conversion error naming the whole text, or a date and time that exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtl/DateTime.h"
#include "rtl/Exception.h"
#include "rtl/StudyDate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the current year (1900 … 2155), so the two-digit year window moves too.
  const int currentYear = 1900 + data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    const rtl::DateTime date = rtl::ParseStudyDate(text, currentYear);
    if (!rtl::IsValidDate(date.year, date.month, date.day)) std::abort();
    if (date.year < 0 || date.year > 9999) std::abort();
    if (date.hour < 0 || date.hour > 23 || date.minute < 0 || date.minute > 59 || date.second < 0 ||
        date.second > 59 || date.millisecond < 0 || date.millisecond > 999)
      std::abort();
  } catch (const rtl::EConvertError& failure) {
    // The message is read as C text, which ends at a NUL character the date text may hold.
    const std::string message = "'" + std::string(text) + "' は日付または時刻ではありません";
    if (failure.what() != message.substr(0, message.find('\0'))) std::abort();
  }
  return 0;
}
