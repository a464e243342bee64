#include <filesystem>
#include <string>
#include <vector>

#include "tests/fault/FaultService.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"

namespace fault {
namespace {

struct NumberCase {
  const char* json;    // the PATIENT_ID value as the client writes it
  const char* folder;  // the patient folder it must be filed under; none when the body is refused
};

class HostileBodies : public FaultService {};

// Patient numbers written as JSON numbers the parser finds hard: a zero with a huge or tiny exponent (which
// once reached an undefined operation inside the JSON library), a fraction, and values at the edge of 32
// bits. Each is filed under the folder its text gives by the integer-or-0 rule.
TEST_F(HostileBodies, PatientNumbersWrittenAsUnusualJsonNumbersAreFiledByTheirValue) {
  std::vector<NumberCase> cases = {
      {"0E88", "ID00000000"},           {"0e-400", "ID00000000"},
      {"-0.0", "ID00000000"},           {"1e3", "ID00001000"},
      {"1234.0", "ID00001234"},         {"12.5", "ID00000000"},
      {"2147483647.0", "ID2147483647"}, {"2147483648", "ID00000000"},
      {"-42", "ID-00000042"},           {"1e-400", "ID00000000"},
  };
  // Numbers with many digits far from 1, which once made the JSON library read outside its table of powers
  // of ten (the first crashed the process): they are read as 0 or as infinity, which the rule also makes 0.
  const std::string tiny = "0." + std::string(400, '0') + std::string(40, '1');
  const std::string huge = "5550" + std::string(136, '0') + "22222222222222E222";
  const std::string large = std::string(40, '1') + "e290";
  cases.push_back({tiny.c_str(), "ID00000000"});
  cases.push_back({huge.c_str(), "ID00000000"});
  cases.push_back({large.c_str(), "ID00000000"});
  const std::string picture = testing_support::EncodeBase64(testing_support::MakeJpeg(8, 8));
  int n = 0;
  for (const NumberCase& c : cases) {
    const std::string name = "n" + std::to_string(n++) + ".jpg";
    const std::string body = std::string(R"({"Request":{"PATIENT_ID":)") + c.json +
                             R"(,"STUDY_DATE":"2018/03/29","FILE_NAME":")" + name +
                             R"(","DECUBITUS_PICTURE":")" + picture + "\"}}";
    const auto answer = testing_support::Send(port_, "POST", "/PictureTransfer", body);
    if (!c.folder) {
      EXPECT_EQ(answer.status, 500) << c.json;
      EXPECT_NE(answer.body.find("JSON"), std::string::npos) << c.json << " " << answer.body;
      continue;
    }
    EXPECT_EQ(answer.body, "OK") << c.json << " " << answer.body;
    EXPECT_TRUE(std::filesystem::exists(Pictures() / c.folder / "RS201803/29" / name)) << c.json;
  }
}

}  // namespace
}  // namespace fault
