/*
 * Checks that rtl::SecretText and rtl::SecretPages keep their bytes in memory whose kernel mapping
 * carries the dd flag, which leaves it out of core dumps, that copies of a SecretText share one
 * block released with the last copy, and that SecretPages start zeroed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "rtl/SecretText.h"

namespace {

// The kernel's flags of the mapping that holds `address`, as /proc/self/smaps lists them ("rd wr mr ... dd"),
// or "" when no mapping holds it.
std::string MappingFlags(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    // A mapping header starts with a hex start-end range and has its first colon after its first
    // space, unlike field lines such as VmFlags whose colon comes first; each header decides
    // whether the fields after it belong to the wanted address.
    if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = from <= wanted && wanted < to;
      continue;
    }
    // substr leaves the leading space and a trailing one is added, so callers can search for " dd
    // " without matching part of a longer flag.
    if (inside && line.starts_with("VmFlags:")) return line.substr(8) + " ";
  }
  return "";
}

TEST(SecretText, HoldsTheTextInPagesLeftOutOfCoreDumps) {
  const rtl::SecretText secret("Kq7-ひみつ-password");
  EXPECT_EQ(secret.View(), "Kq7-ひみつ-password");
  EXPECT_STREQ(secret.CString(), "Kq7-ひみつ-password");
  EXPECT_FALSE(secret.Empty());
  EXPECT_NE(MappingFlags(secret.CString()).find(" dd "), std::string::npos) << MappingFlags(secret.CString());
}

TEST(SecretText, CopiesShareOnePlaceWhichGoesWithTheLast) {
  const void* place = nullptr;
  {
    rtl::SecretText first("shared-secret");
    place = first.CString();
    {
      const rtl::SecretText second = first;
      EXPECT_EQ(second.CString(), place);
      first = rtl::SecretText();
      EXPECT_EQ(second.View(), "shared-secret");
      EXPECT_NE(MappingFlags(place), "");
    }
    // The last copy went: the pages are wiped and returned.
    EXPECT_EQ(MappingFlags(place), "");
  }
}

TEST(SecretText, EmptyIsAnEmptyCString) {
  const rtl::SecretText none;
  EXPECT_TRUE(none.Empty());
  EXPECT_STREQ(none.CString(), "");
  EXPECT_TRUE(rtl::SecretText("").Empty());
}

TEST(SecretPages, AreZeroFilledAndLargerSizesSpanPages) {
  rtl::SecretPages pages(3 * 4096 + 1);
  ASSERT_EQ(pages.Size(), 3u * 4096 + 1);
  for (std::size_t i = 0; i < pages.Size(); i += 997) EXPECT_EQ(pages.Data()[i], 0) << i;
  pages.Data()[pages.Size() - 1] = 'x';
  EXPECT_NE(MappingFlags(pages.Data() + pages.Size() - 1).find(" dd "), std::string::npos);
  const rtl::SecretPages moved = std::move(pages);
  EXPECT_EQ(moved.Data()[moved.Size() - 1], 'x');
}

}  // namespace
