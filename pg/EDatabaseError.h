#pragma once

#include <string>

#include "rtl/Exception.h"

namespace pg {

// A failure of the database layer: the client library could not be loaded, a connection could not be made or
// was lost, a statement failed, or a result does not have the columns its query declares. The message never
// carries the password.
class EDatabaseError : public rtl::Exception, public rtl::InternalFailure {
 public:
  // Where it failed; what a client is told instead of the message.
  enum class Stage { Connecting, Querying, Busy };
  explicit EDatabaseError(const std::string& message, Stage stage = Stage::Querying)
      : rtl::Exception(message), stage_(stage) {}
  const char* PartText() const noexcept override {
    switch (stage_) {
      case Stage::Connecting:
        return "データベースに接続できません";
      case Stage::Busy:
        return "データベースが混み合っています。しばらくしてからもう一度試してください。";
      case Stage::Querying:
        break;
    }
    return "データベースの問い合わせに失敗しました";
  }

 private:
  Stage stage_;
};

}  // namespace pg
