#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/support/DataServiceTest.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"

namespace web_tests {

// A JSON string holding the picture's Base64 text; line breaks, when asked for, are escaped as JSON needs.
inline std::string PictureString(const std::vector<std::uint8_t>& jpeg, int lineLength = 0) {
  std::string text = testing_support::EncodeBase64(jpeg, lineLength);
  std::string escaped(1, '"');
  for (char c : text) escaped += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  escaped += '"';
  return escaped;
}

inline std::string NumberedName(int number) {
  std::string name(1, 'p');
  name += std::to_string(number);
  name += ".jpg";
  return name;
}

inline std::string Body(const std::string& fileName, const std::string& pictureString) {
  return R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00","BYOUTOU_NAME":"東",)"
         R"("DECUBITUS_BUNRUI":"初回","DECUBITUS_KUBUN":"仙骨部","FILE_NAME":")" +
         fileName + R"(","DECUBITUS_PICTURE":)" + pictureString + "}}";
}

inline std::tuple<int, int> SizeOf(const std::filesystem::path& jpeg) {
  const auto decoded = testing_support::DecodeJpeg(testing_support::ReadFileBytes(jpeg.string()));
  return {decoded.width, decoded.height};
}

// The real service with the real web module and a data module that connects to nothing and files under a
// scratch folder.
class PictureTransferAction : public testing_support::DataServiceTest {
 protected:
  void SetUp() override { Serve(); }

  testing_support::HttpAnswer Post(const std::string& body, std::string_view method = "POST") {
    return testing_support::Send(port_, method, "/PictureTransfer", body);
  }

  std::filesystem::path Day() const { return Pictures() / "ID00001234/RS201803/29"; }
};

}  // namespace web_tests
