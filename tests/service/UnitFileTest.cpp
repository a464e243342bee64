#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "rtl/IniFile.h"
#include "tests/service/ServiceUnit.h"
#include "tests/support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using service_testing::RunCommand;

// The unit as installed, with the program where this build has it (systemd-analyze checks that it is there),
// and `dropIn` beside it as an administrator's drop-in would be.
fs::path InstalledUnit(const testing_support::ScratchFolder& folder, const fs::path& dropIn = {}) {
  std::ifstream source(service_testing::SourceUnit());
  std::ostringstream text;
  for (std::string line; std::getline(source, line);) {
    if (line.starts_with("ExecStart=")) line = "ExecStart=" + rtl::ExecutableFolder() + "bedsore-server";
    text << line << "\n";
  }
  const fs::path unit = folder / "bedsore-server.service";
  std::ofstream(unit) << text.str();
  if (!dropIn.empty()) {
    fs::create_directories(folder / "bedsore-server.service.d");
    fs::copy_file(dropIn, folder / "bedsore-server.service.d" / dropIn.filename());
  }
  return unit;
}

// systemd's rating of how much a compromised service could do: 0 (nothing) to 10.
double Exposure(const fs::path& unit) {
  const auto result = RunCommand({"systemd-analyze", "security", "--offline=true", unit.string()});
  std::smatch match;
  const std::regex overall("Overall exposure level for [^:]+: ([0-9]+\\.[0-9]+)");
  if (!std::regex_search(result.output, match, overall)) {
    ADD_FAILURE() << "no overall exposure in:\n" << result.output;
    return 10;
  }
  return std::stod(match[1]);
}

// The unit's own exposure, and with each drop-in of the documentation that a site may add: the capability
// for a port under 1024, the address allow-list.
class UnitFile : public testing::TestWithParam<const char*> {};

TEST_P(UnitFile, VerifiesWithoutAWordAndIsExposedAtMostTwo) {
  const testing_support::ScratchFolder folder("UnitFile");
  const std::string dropIn = GetParam();
  const fs::path unit =
      InstalledUnit(folder, dropIn.empty() ? fs::path() : fs::path(BEDSORE_SOURCE_DIR) / "docs" / dropIn);

  const auto verified = RunCommand({"systemd-analyze", "verify", unit.string()});
  EXPECT_TRUE(WIFEXITED(verified.status) && WEXITSTATUS(verified.status) == 0) << verified.output;
  EXPECT_EQ(verified.output, "");

  const double exposure = Exposure(unit);
  RecordProperty("exposure", std::to_string(exposure));
  EXPECT_LE(exposure, 2.0)
      << RunCommand({"systemd-analyze", "security", "--offline=true", unit.string()}).output;
}

INSTANTIATE_TEST_SUITE_P(AsShippedAndWithEachDocumentedDropIn, UnitFile,
                         testing::Values("", "unit-drop-ins/low-port.conf",
                                         "unit-drop-ins/address-allow-list.conf"),
                         [](const testing::TestParamInfo<const char*>& parameter) {
                           const std::string name = fs::path(parameter.param).stem().string();
                           return name.empty() ? std::string("AsShipped")
                                               : std::regex_replace(name, std::regex("[^A-Za-z0-9]"), "_");
                         });

}  // namespace
