#include "web/UploadBody.h"

#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rtl/Exception.h"

namespace web {

namespace {

// The most values a body may hold. An upload has about ten; a value costs the document some 40 bytes however
// short its text, so a body of zeros in an array or of brackets in brackets would otherwise make a document
// many times its own size. A million stays well within what the request may take besides its body.
constexpr std::size_t kMostValues = 1'000'000;

// Hands the parser's events on to the document, counting the values, and stops the parse beyond the most.
class CountedValues {
 public:
  explicit CountedValues(rapidjson::Document& document) : document_(document) {}
  bool tooMany() const { return count_ > kMostValues; }

  bool Null() { return Count() && document_.Null(); }
  bool Bool(bool b) { return Count() && document_.Bool(b); }
  bool Int(int i) { return Count() && document_.Int(i); }
  bool Uint(unsigned i) { return Count() && document_.Uint(i); }
  bool Int64(std::int64_t i) { return Count() && document_.Int64(i); }
  bool Uint64(std::uint64_t i) { return Count() && document_.Uint64(i); }
  bool Double(double d) { return Count() && document_.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return Count() && document_.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return Count() && document_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return Count() && document_.Key(text, length, copy);
  }
  bool StartObject() { return Count() && document_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) { return document_.EndObject(members); }
  bool StartArray() { return Count() && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return document_.EndArray(elements); }

 private:
  bool Count() { return ++count_ <= kMostValues; }

  rapidjson::Document& document_;
  std::size_t count_ = 0;
};

}  // namespace

rapidjson::Document ParseUploadBody(const http::WebRequest& request) {
  // Megabytes are never copied. The body must be UTF-8 as any request text must.
  request.CheckContentIsUtf8();
  const std::span<char> body = request.ContentInPlace();
  const std::string_view text(body.data(), body.size());
  rapidjson::Document document;
  // In-place parsing ends at a NUL character, which JSON text never holds: what follows it must not be lost.
  const bool holdsNul = text.find('\0') != std::string_view::npos;
  // Iterative parsing: a deeply nested body must not exhaust a connection thread's small stack.
  // Numbers are read with the library's normal precision: its full-precision reading (RapidJSON 1.1.0)
  // indexes its table of powers of ten out of bounds for numbers with many digits far from 1 (one upload
  // could crash the process). A number's text has 15 significant digits, so the last bit of a double does not
  // show.
  bool parsed = false;
  CountedValues counted(document);
  if (!holdsNul) {
    rapidjson::InsituStringStream stream(body.data());
    rapidjson::Reader reader;
    auto parse = [&](rapidjson::Document&) {
      parsed = !reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream, counted)
                    .IsError();
      return parsed;
    };
    document.Populate(parse);
  }
  if (counted.tooMany()) throw rtl::EConvertError("要求の本文の JSON の値が多すぎます");
  if (!parsed) throw rtl::EConvertError("要求の本文が JSON テキストではありません");
  if (!document.IsObject()) throw rtl::EConvertError("要求の本文が JSON オブジェクトではありません");
  const auto transfer = document.FindMember("Request");
  if (transfer == document.MemberEnd() || !transfer->value.IsObject())
    throw rtl::EConvertError("\"Request\" の値が JSON オブジェクトではありません");
  return document;
}

}  // namespace web
