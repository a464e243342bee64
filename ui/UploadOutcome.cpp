#include "ui/UploadOutcome.h"

#include <string_view>

#include "data/PictureStore.h"

namespace ui {

namespace {

std::string InBrackets(std::string_view code) {
  return code.empty() ? std::string() : " [" + std::string(code) + "]";
}

// The reasons are the picture store's own short texts; one it does not know yet still says "NG" and shows it.
std::string NotFiledText(const std::string& reason) {
  if (reason.starts_with("JPEG エラー"))
    return "NG 写真が壊れているか JPEG ではありません" + InBrackets(reason);
  if (reason == data::kNoFileName) return "NG 写真のファイル名がありません";
  if (reason == data::kFileNameNotPlain) return "NG このファイル名では保存できません";
  if (reason.starts_with(data::kCannotWrite))
    return "NG 保存先に書き込めません。管理者に連絡してください" +
           InBrackets(std::string_view(reason).substr(data::kCannotWrite.size()));
  return "NG 保存できませんでした" + InBrackets(reason);
}

}  // namespace

std::string UploadOutcomeText(const events::Upload& upload) {
  switch (upload.result) {
    case events::Upload::Result::OK:
      return "OK 保存しました";
    case events::Upload::Result::NG:
      return NotFiledText(upload.reason);
    case events::Upload::Result::Cut:
      // Whether it was filed or not, the sender was not told: sent again, it replaces what is there.
      return "中断 送信元に返事が届いていません。もう一度送ってください";
    case events::Upload::Result::Failed:
      break;
  }
  // A failure with an incident number is the server's own (a database, the picture store); one without is the
  // request's (a body that is not JSON) or the memory's, which the page told the sender.
  if (upload.incident.empty()) return "失敗 保存できませんでした";
  return "失敗 サーバーの障害です。管理者に連絡してください [障害番号 " + upload.incident + "]";
}

}  // namespace ui
