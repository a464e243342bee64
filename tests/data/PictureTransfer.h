#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "data/DataModule_PG.h"
#include "tests/support/IniText.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/ScratchFolder.h"

namespace data_tests {

namespace fs = std::filesystem;

inline std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted.append(text).push_back('"');
  return quoted;
}

inline std::string Base64Of(const std::vector<std::uint8_t>& bytes) {
  return Quoted(testing_support::EncodeBase64(bytes));
}

inline std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  std::sort(entries.begin(), entries.end());
  return entries;
}

inline std::tuple<int, int> SizeOf(const fs::path& jpeg) {
  const auto decoded = testing_support::DecodeJpeg(testing_support::ReadFileBytes(jpeg.string()));
  return {decoded.width, decoded.height};
}

// The data module's upload operation, filing under a scratch folder; its settings name no database.
class PictureTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    // The picture root is the administrator's: there before the service starts.
    fs::create_directory(Pictures());
    const std::string ini = (root_ / "Jokusou.ini").string();
    testing_support::IniText().Set("Picture", "OutputPath", Pictures().string()).WriteTo(ini);
    module_->ReadConfiguration(ini);
    fs::remove(ini);   // the root holds what the uploads made, nothing else
    display_.Clear();  // the test sees what the upload showed, not the settings
  }

  // Configures the data module again, as a restart does: the picture root is taken on the file system it is
  // on now (a file system mounted over it after start-up is not the root's). The display keeps what this
  // showed.
  void ConfigureAgain(const std::string& requireMount = "", const std::string& groupWritable = "") {
    data::Settings settings;
    settings.OutputPath = Pictures().string();
    settings.RequireMount = requireMount;
    settings.GroupWritable = groupWritable;
    display_.Clear();
    module_->Configure(settings);
  }

  // The data module of a process started anew on the same settings, remembering nothing of this one's.
  void Restart() {
    module_.reset();
    module_.emplace(display_);
    ConfigureAgain();
  }

  // Removes what earlier uploads made under the picture root, which stays.
  void EmptyPictures() {
    for (auto& entry : fs::directory_iterator(Pictures())) fs::remove_all(entry.path());
  }

  // Every file under the picture root with its bytes: a leftover or a changed byte shows as a difference.
  std::map<std::string, std::vector<std::uint8_t>> Contents() const {
    std::map<std::string, std::vector<std::uint8_t>> contents;
    for (auto& entry : fs::recursive_directory_iterator(Pictures()))
      contents[fs::relative(entry.path(), Pictures()).string()] =
          entry.is_regular_file() ? testing_support::ReadFileBytes(entry.path().string())
                                  : std::vector<std::uint8_t>{};
    return contents;
  }

  // Runs the operation with the transfer object written as JSON text (pairs inside the braces).
  bool Upload(const std::string& pairs) {
    rapidjson::Document transfer;
    transfer.Parse(("{" + pairs + "}").c_str());
    EXPECT_FALSE(transfer.HasParseError()) << pairs.substr(0, 200);
    return module_->PictureTransfer(transfer);
  }
  // The same, noting the upload's record (file name, size, why it was not filed).
  bool Upload(const std::string& pairs, events::Upload& filed) {
    rapidjson::Document transfer;
    transfer.Parse(("{" + pairs + "}").c_str());
    EXPECT_FALSE(transfer.HasParseError()) << pairs.substr(0, 200);
    return module_->PictureTransfer(transfer, filed);
  }

  fs::path Pictures() const { return root_ / "Pictures"; }

  testing_support::ScratchFolder root_{"picture-transfer"};
  testing_support::RecordingDisplay display_;
  std::optional<data::T_DataModule_PG> module_{std::in_place, display_};
};

}  // namespace data_tests
