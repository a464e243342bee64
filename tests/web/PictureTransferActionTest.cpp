/*
 * Drives the /PictureTransfer action through the running service. Each request body is JSON whose
 * "Request" object carries a patient number, a date, a file name and a Base64 JPEG. A stored
 * picture lands under Day() with two scaled copies in SamNail and SamNail2. When the picture
 * itself is at fault, the answer is status 200 with "NG". When the body cannot be used or a folder
 * cannot be made, the answer is 500 with an error page. The last test calls TWebModule1 directly,
 * so it can decide when each upload's answer is reported through WebResponse::AfterAnswer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/Request.h"
#include "tests/web/PictureTransferAction.h"
#include "web/WebModule1.h"

namespace web_tests {
namespace {

namespace fs = std::filesystem;
using testing_support::HttpAnswer;
using testing_support::JpegKind;
using testing_support::MakeJpeg;
using testing_support::ReadFileBytes;

// The original is kept byte for byte, and the 801×601 picture yields copies of 200×150 and
// 400×300. For one upload the display records ten label writes and one picture shown.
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

// Every kind reuses the name p.jpg without cleanup, so each pass also proves that a stored file
// and its copies are replaced.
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

// With 76-character lines, PictureString puts escaped \r\n sequences into the Base64 text, and the
// decoder must skip them. The method is never checked by the action. Each pass removes the patient
// folder first, so a file left by an earlier pass cannot satisfy the check.
TEST_F(PictureTransferAction, AnyMethodAndBase64InLinesOf76Characters) {
  const auto jpeg = MakeJpeg(64, 48);
  for (auto method : {"PUT", "GET", "PATCH"}) {
    SCOPED_TRACE(method);
    fs::remove_all(Pictures() / "ID00001234");
    EXPECT_EQ(Post(Body("p.jpg", PictureString(jpeg, 76)), method).body, "OK");
    EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);
  }
}

// A picture that cannot be stored still answers 200, but with "NG", and the display may or may not
// be given a message. Case four has a numeric PATIENT_ID and no picture at all, and it is told
// like an empty picture.
TEST_F(PictureTransferAction, AnswersNGWhenThePictureCannotBeStored) {
  const std::string notJpeg = PictureString({'B', 'M', 1, 2});
  struct Case {
    std::string body;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {Body("p.jpg", notJpeg), {"JPEG エラー #53"}},
      {Body("p.jpg", "\"\""), {"JPEG エラー #42"}},
      {Body("p.jpg", PictureString(testing_support::MakeScanBomb(801, 601, 2000))), {"JPEG エラー #1000"}},
      {R"({"Request":{"PATIENT_ID":1234,"STUDY_DATE":"2018/03/29","FILE_NAME":"p.jpg"}})",
       {"JPEG エラー #42"}},
      {Body(R"(..\\x.jpg)", PictureString(MakeJpeg(8, 8))), {}},
      {Body("a\\u0000b.jpg", PictureString(MakeJpeg(8, 8))), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    // Clearing the display before each case makes the message comparison cover only that case.
    display_.Clear();
    const HttpAnswer answer = Post(c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "NG");
    EXPECT_EQ(display_.Messages(), c.messages);
    // The day folder may be absent when a case fails before any folder is made. When it exists, it
    // must hold only the two copy folders and no partial picture.
    if (fs::exists(Day())) {
      EXPECT_EQ(std::distance(fs::directory_iterator(Day()), {}), 2);  // SamNail, SamNail2
    }
  }
  EXPECT_FALSE(fs::exists(Day() / "p.jpg"));
}

// Reserving up front avoids repeated regrowth for the million-fold repetition below.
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
  // Each case is matched by a fragment of the page. "JSON" covers text that does not parse to one
  // object. "Request" covers a document without an object under that exact, case-sensitive key.
  // The date message covers a value that parses but is not a date. The non-UTF-8 case has an empty
  // fragment, which find locates in any body, so only the status and the absence of OK and NG are
  // checked.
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
  // No case may leave anything in the store, not even empty folders.
  EXPECT_TRUE(fs::is_empty(Pictures()));
  // Only the bad date came as far as the operation, which had emptied the labels.
  ASSERT_EQ(display_.LabelWrites().size(), 5u);
  for (auto& write : display_.LabelWrites()) EXPECT_EQ(write.text, "");
}

// Nesting of the same depth fails the request when it is the "Request" value itself. Inside a pair
// the action does not use, it must not stop the upload.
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

// A plain file where the patient folder should be makes folder creation fail. The page names an
// incident and the action path but not the store path, and the display gets no message.
TEST_F(PictureTransferAction, AFolderThatCannotBeMadeFailsTheRequest) {
  fs::create_directories(Pictures());
  std::ofstream((Pictures() / "ID00001234").string()) << "in the way";
  const HttpAnswer answer = Post(Body("p.jpg", PictureString(MakeJpeg(8, 8))));
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("保存先に書き込めません (障害番号 "), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find(Pictures().string()), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("/PictureTransfer"), std::string::npos);
  EXPECT_TRUE(display_.Messages().empty());
}

// A second "Request" after the first object is ignored. The earlier case whose first "Request" is
// an array shows that the first pair decides either way.
TEST_F(PictureTransferAction, TheFirstRequestPairCountsWhenItIsAnObject) {
  const auto jpeg = MakeJpeg(16, 16);
  const std::string body = Body("p.jpg", PictureString(jpeg));
  EXPECT_EQ(Post(body.substr(0, body.size() - 1) + R"(,"Request":"ignored"})").body, "OK");
  EXPECT_EQ(ReadFileBytes((Day() / "p.jpg").string()), jpeg);
}

// An upload's audit line is told once the fate of its answer is known, exactly once: "OK" when the answer
// went whole to the client, "cut" when it did not, or when the response went without an answer written (its
// files are stored all the same), or when the end of the process came first.
TEST_F(PictureTransferAction, AnUploadIsToldOnceItsAnswersFateIsKnownAndAsCutWhenNoAnswerWentOut) {
  using Result = events::Upload::Result;
  const std::string picture = PictureString(MakeJpeg(64, 48));
  EXPECT_EQ(Post(Body("sent.jpg", picture)).body, "OK");
  auto told = display_.Uploads(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].result, Result::OK);
  EXPECT_EQ(told[0].client, "127.0.0.1");
  EXPECT_EQ(told[0].fileName, "sent.jpg");
  // Clearing here means the later count covers only the three uploads driven by hand.
  display_.Clear();

  // The service's part, by hand: the module answers, and is told (or not) how its answer went.
  web::TWebModule1 module;
  // The file must already exist when HandleRequest returns, so storing never waits for the
  // answer's fate.
  const auto handled = [&](const std::string& fileName, http::WebResponse& response) {
    std::string body = Body(fileName, picture);
    const http::Request request("POST", "/PictureTransfer", std::span(body.data(), body.size()));
    module.HandleRequest(request, response);
    EXPECT_EQ(response.Content, "OK");
    EXPECT_TRUE(fs::exists(Day() / fileName));
  };
  {
    http::WebResponse response;
    handled("unsent.jpg", response);
    EXPECT_TRUE(display_.Uploads().empty()) << "told before its answer was written";
    // Reporting that the answer did not go out whole makes the upload Cut.
    response.AfterAnswer(false);
  }
  {
    http::WebResponse response;
    // The response is destroyed at the end of this block without AfterAnswer, and the upload is
    // expected as Cut.
    handled("unwritten.jpg", response);
  }
  http::WebResponse lastOne;
  handled("ended.jpg", lastOne);
  // CutAll comes before the answer's fate is given. The later AfterAnswer(true) must leave
  // ended.jpg as Cut, because each upload is told once.
  module_->Uploads().CutAll();
  lastOne.AfterAnswer(true);

  told = display_.Uploads();
  ASSERT_EQ(told.size(), 3u);
  // All three carry the patient number from the body and the size of the decoded picture, not of
  // its Base64 text.
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].result, Result::Cut) << told[i].fileName;
    EXPECT_EQ(told[i].patientId, 1234);
    EXPECT_EQ(told[i].bytes, MakeJpeg(64, 48).size());
  }
  EXPECT_EQ(told[0].fileName, "unsent.jpg");
  EXPECT_EQ(told[1].fileName, "unwritten.jpg");
  EXPECT_EQ(told[2].fileName, "ended.jpg");
}

}  // namespace
}  // namespace web_tests
