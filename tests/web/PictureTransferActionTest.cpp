#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "data/DataModule_PG.h"
#include "http/HttpServer.h"
#include "tests/support/HttpClient.h"
#include "tests/support/JpegFixtures.h"
#include "tests/support/RecordingDisplay.h"
#include "web/WebModule1.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpAnswer;
using testing_support::JpegKind;
using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;

// A JSON string holding the picture's Base64 text; line breaks, when asked for, are escaped as JSON needs.
std::string PictureString(const std::vector<std::uint8_t>& jpeg, int lineLength = 0) {
  std::string text = testing_support::EncodeBase64(jpeg, lineLength);
  std::string escaped(1, '"');
  for (char c : text) escaped += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  escaped += '"';
  return escaped;
}

std::string NumberedName(int number) {
  std::string name(1, 'p');
  name += std::to_string(number);
  name += ".jpg";
  return name;
}

std::string Body(const std::string& fileName, const std::string& pictureString) {
  return R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00","BYOUTOU_NAME":"東",)"
         R"("DECUBITUS_BUNRUI":"初回","DECUBITUS_KUBUN":"仙骨部","FILE_NAME":")" +
         fileName + R"(","DECUBITUS_PICTURE":)" + pictureString + "}}";
}

std::tuple<int, int> SizeOf(const fs::path& jpeg) {
  const auto decoded = testing_support::DecodeJpeg(ReadFileBytes(jpeg.string()));
  return {decoded.width, decoded.height};
}

// The real service with the real web module and a data module that files under a temporary folder.
class PictureTransferAction : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("picture-action-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    module_.OutputPath = (root_ / "Pictures").string();
    data::DataModule_PG = &module_;
    server_.SetDefaultPort(0);
    server_.SetActive(true);
    port_ = server_.ListeningPort();
  }
  void TearDown() override {
    server_.SetActive(false);
    data::DataModule_PG = nullptr;
    fs::remove_all(root_);
  }

  HttpAnswer Post(const std::string& body, std::string_view method = "POST") {
    return testing_support::Send(port_, method, "/PictureTransfer", body);
  }

  fs::path Day() const { return fs::path(module_.OutputPath) / "ID00001234/RS201803/29"; }

  fs::path root_;
  testing_support::RecordingDisplay display_;
  data::T_DataModule_PG module_{display_};
  http::HttpServer server_{&web::NewWebModule1};
  std::uint16_t port_ = 0;
};

TEST_F(PictureTransferAction, AnswersOKWhenThePhotographAndItsCopiesAreStored) {
  const auto jpeg = MakeJpeg(801, 601);
  const HttpAnswer answer = Post(Body("photo.jpg", PictureString(jpeg)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body, "OK");
  EXPECT_EQ(ReadFileBytes((Day() / "photo.jpg").string()), jpeg);
  EXPECT_EQ(SizeOf(Day() / "SamNail/photo.jpg"), std::make_tuple(200, 150));
  EXPECT_EQ(SizeOf(Day() / "SamNail2/photo.jpg"), std::make_tuple(400, 300));
  EXPECT_EQ(display_.LabelWrites().size(), 10u);
  EXPECT_EQ(display_.Pictures().size(), 1u);
}

TEST_F(PictureTransferAction, GrayscaleCmykAndProgressivePhotographsAreStoredWithTheirCopies) {
  for (JpegKind kind : {JpegKind::Grayscale, JpegKind::Cmyk, JpegKind::AdobeCmyk, JpegKind::Progressive}) {
    SCOPED_TRACE(int(kind));
    const auto jpeg = MakeJpeg(801, 601, kind);
    EXPECT_EQ(Post(Body("p.jpg", PictureString(jpeg))).body, "OK");
    EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);
    EXPECT_EQ(SizeOf(Day() / "SamNail/p.jpg"), std::make_tuple(200, 150));
    EXPECT_EQ(SizeOf(Day() / "SamNail2/p.jpg"), std::make_tuple(400, 300));
  }
}

TEST_F(PictureTransferAction, AnyMethodAndBase64InLinesOf76Characters) {
  const auto jpeg = MakeJpeg(64, 48);
  for (auto method : {"PUT", "GET", "PATCH"}) {
    SCOPED_TRACE(method);
    fs::remove_all(module_.OutputPath);
    EXPECT_EQ(Post(Body("p.jpg", PictureString(jpeg, 76)), method).body, "OK");
    EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);
  }
}

TEST_F(PictureTransferAction, AnswersNGWhenThePictureCannotBeStored) {
  const std::string notJpeg = PictureString({'B', 'M', 1, 2});
  struct Case {
    std::string body;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {Body("p.jpg", notJpeg), {"JPEG エラー #53"}},
      {Body("p.jpg", "\"\""), {"JPEG エラー #42"}},
      {R"({"Request":{"PATIENT_ID":1234,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg"}})",
       {"JPEG エラー #42"}},
      {Body(R"(..\\x.jpg)", PictureString(MakeJpeg(8, 8))), {}},
      {Body("a\\u0000b.jpg", PictureString(MakeJpeg(8, 8))), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    display_.Clear();
    const HttpAnswer answer = Post(c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "NG");
    EXPECT_EQ(display_.Messages(), c.messages);
    if (fs::exists(Day())) {
      EXPECT_EQ(std::distance(fs::directory_iterator(Day()), {}), 2);  // SamNail, SamNail2
    }
  }
  EXPECT_FALSE(fs::exists(Day() / "p.jpg"));
}

std::string Repeated(std::string_view text, std::size_t times) {
  std::string repeated;
  repeated.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) repeated += text;
  return repeated;
}

TEST_F(PictureTransferAction, BodiesThatCannotBeUsedFailTheRequest) {
  const std::string transfer = R"({"PATIENT_ID":1234,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg"})";
  struct Case {
    std::string body;
    std::string message;  // part of the error page, which escapes the message as HTML
  };
  const Case cases[] = {
      {"", "JSON"},
      {"not json", "JSON"},
      {R"({"Request":)" + transfer + "} trailing", "JSON"},
      {R"({"Request":)" + transfer + "}" + std::string(1, '\0'), "JSON"},
      {"[" + transfer + "]", "JSON"},
      {R"("text")", "JSON"},
      {R"({"request":)" + transfer + "}", "Request"},
      {R"({"Other":1})", "Request"},
      {R"({"Request":"{\"PATIENT_ID\":1234}"})", "Request"},         // JSON text in a string is not an object
      {R"({"Request":[1],"Request":)" + transfer + "}", "Request"},  // the first "Request" counts
      {R"({"Request":{"STUDY_DATE":"2018/03/29 25:00"}})",
       "&#39;2018/03/29 25:00&#39; は日付または時刻ではありません"},
      {"{\"Request\":{\"FILE_NAME\":\"\xff\"}}", ""},         // not UTF-8
      {R"({"Request":)" + std::string(200000, '['), "JSON"},  // nesting deeper than a thread's stack
      // more values than a document may be made of: two bytes a value would make it twenty times the body
      {R"({"Request":{"BYOUTOU_NAME":[0)" + Repeated(",0", 1'000'000) + "]," + transfer.substr(1) + "}",
       "値が多すぎます"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpAnswer answer = Post(c.body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("OK"), std::string::npos);
    EXPECT_EQ(answer.body.find("NG"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(module_.OutputPath));
  // Only the bad date came as far as the operation, which had emptied the labels.
  ASSERT_EQ(display_.LabelWrites().size(), 5u);
  for (auto& write : display_.LabelWrites()) EXPECT_EQ(write.text, "");
}

TEST_F(PictureTransferAction, DeeplyNestedValuesInOtherPairsAreIgnored) {
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  const std::string body =
      R"({"Request":{"BYOUTOU_NAME":)" + nested +
      R"(,"PATIENT_ID":1234,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg","DECUBITUS_PICTURE":)" +
      PictureString(MakeJpeg(8, 8)) + "}}";
  const HttpAnswer answer = Post(body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
}

TEST_F(PictureTransferAction, AFolderThatCannotBeMadeFailsTheRequest) {
  fs::create_directories(module_.OutputPath);
  std::ofstream((fs::path(module_.OutputPath) / "ID00001234").string()) << "in the way";
  const HttpAnswer answer = Post(Body("p.jpg", PictureString(MakeJpeg(8, 8))));
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("保存先に書き込めません (障害番号 "), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find(module_.OutputPath), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("/PictureTransfer"), std::string::npos);
  EXPECT_TRUE(display_.Messages().empty());
}

TEST_F(PictureTransferAction, TheFirstRequestPairCountsWhenItIsAnObject) {
  const auto jpeg = MakeJpeg(16, 16);
  const std::string body = Body("p.jpg", PictureString(jpeg));
  EXPECT_EQ(Post(body.substr(0, body.size() - 1) + R"(,"Request":"ignored"})").body, "OK");
  EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);
}

TEST_F(PictureTransferAction, ConcurrentUploadsToOneDayFolderAreAllAnsweredOK) {
  const std::string picture = PictureString(MakeJpeg(801, 601));
  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(
        std::async(std::launch::async, [&, i] { return Post(Body(NumberedName(i), picture)); }));
  for (auto& answer : answers) EXPECT_EQ(answer.get().body, "OK");
  for (int i = 0; i < 6; ++i) {
    const std::string name = NumberedName(i);
    EXPECT_TRUE(fs::exists(Day() / name));
    EXPECT_EQ(SizeOf(Day() / "SamNail" / name), std::make_tuple(200, 150));
    EXPECT_EQ(SizeOf(Day() / "SamNail2" / name), std::make_tuple(400, 300));
  }
}

}  // namespace
