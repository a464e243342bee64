/*
 * Builds the status page as one self-refreshing HTML string. Small helpers append rows to the
 * growing page. StatusPage writes its sections in a fixed order: service, databases, settings,
 * last picture, messages, footer. Text taken from the snapshot, the probes, the picture root or
 * the journal passes through Escaped. Only fixed markup, class names, numbers and times formatted
 * here, and the base64 picture go in unescaped. A meta refresh reloads the page every
 * kStatusRefreshSeconds.
 */
#include "ops/StatusPage.h"

#include <ctime>
#include <span>
#include <utility>

#include "data/DataModule_PG.h"
#include "http/ResponseText.h"
#include "ops/JournalDisplay.h"

namespace ops {

namespace {

using events::DisplayLabel;

std::string Escaped(std::string_view text) {
  std::string out;
  http::AppendHtmlEscaped(out, text);
  return out;
}

// localtime_r fills a local std::tm instead of shared static storage. The 32-byte buffer holds
// "YYYY-MM-DD HH:MM:SS" (19 characters and the terminator).
std::string LocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The class of a message's row, and the word shown for its level.
const char* LevelClass(JournalLevel level) {
  // Info, and any value outside the three cases, falls through to "info".
  switch (level) {
    case JournalLevel::Error:
      return "error";
    case JournalLevel::Warning:
      return "warning";
    case JournalLevel::Info:
      break;
  }
  return "info";
}

// Both caption and value are escaped, so labels containing < or & cannot change the markup.
void Row(std::string& page, std::string_view caption, std::string_view value) {
  page += "<tr><th>" + Escaped(caption) + "</th><td>" + Escaped(value) + "</td></tr>\n";
}

// A row of the window's: its caption there, and the label it shows.
struct LabelRow {
  std::string_view caption;
  DisplayLabel label;
};

// Rows appear in this order. The two "Server Path" and "Database Name" captions repeat, so only
// their position tells the first database from the second.
constexpr LabelRow kSettingsRows[] = {
    {"Server Path ：", DisplayLabel::ServerPath1}, {"Database Name ：", DisplayLabel::DatabaseName1},
    {"Server Path ：", DisplayLabel::ServerPath2}, {"Database Name ：", DisplayLabel::DatabaseName2},
    {"保存先：", DisplayLabel::SavePath},
};

constexpr LabelRow kUploadRows[] = {
    {"Patient_ID：", DisplayLabel::PatientID},     {"お名前：", DisplayLabel::Name},
    {"撮影分類：", DisplayLabel::SatueiBunrui},    {"撮影区分：", DisplayLabel::SatueiKubun},
    {"Picture Name：", DisplayLabel::PictureName},
};

void LabelRows(std::string& page, const ServiceStatus::Snapshot& state, std::span<const LabelRow> rows) {
  for (const LabelRow& row : rows) Row(page, row.caption, state.Label(row.label));
}

// How a database answered the check, in words, and the row's class.
std::pair<std::string, const char*> Condition(const data::DatabaseProbe& database) {
  using data::ConnectionCheck;
  // With the own connection's check present, its outcome decides first; otherwise only the new
  // session counts.
  if (database.own) {
    const ConnectionCheck& own = *database.own;
    switch (own.outcome) {
      case ConnectionCheck::Outcome::NoAnswer:
        // kCheckBound is cut to whole seconds by duration_cast, so a 2500 ms bound reads as 2.
        return {std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(data::T_DataModule_PG::kCheckBound)
                        .count()) +
                    " 秒以内に応答がありません: " + std::to_string(own.waitingFor.count()) +
                    " 秒前から応答待ち、待っている要求 " + std::to_string(own.inLine),
                "stopped"};
      case ConnectionCheck::Outcome::Failed:
        return {"失敗しました (最後のエラー)", "stopped"};
      case ConnectionCheck::Outcome::Answered:
        // An answer on the existing connection still counts as stopped when a new session did not
        // answer.
        if (!database.newSessionAnswered) return {"新しい接続に応答がありません", "stopped"};
        return {"応答あり (" + std::to_string(own.took.count()) + " ms)", "listening"};
    }
  }
  // Without an own-connection check, the new session alone decides both the words and the class.
  return {database.newSessionAnswered ? "応答あり" : "応答がありません",
          database.newSessionAnswered ? "listening" : "stopped"};
}

// Each database's name and server, as the window shows them.
constexpr std::pair<DisplayLabel, DisplayLabel> kDatabaseLabels[] = {
    {DisplayLabel::DatabaseName1, DisplayLabel::ServerPath1},
    {DisplayLabel::DatabaseName2, DisplayLabel::ServerPath2}};

void DatabaseRows(std::string& page, const ServiceStatus::Snapshot& state,
                  const std::vector<data::DatabaseProbe>& databases) {
  page +=
      "<table class=\"databases\">\n<tr><th>接続</th><th>データベース</th><th>状態</th>"
      "<th>最後のエラー</th></tr>\n";
  for (std::size_t i = 0; i < databases.size(); ++i) {
    const data::DatabaseProbe& database = databases[i];
    const auto [words, rowClass] = Condition(database);
    std::string where;
    // Only the first two probes get a name and server from the labels, since kDatabaseLabels has
    // two entries; later probes leave that cell empty.
    if (i < std::size(kDatabaseLabels))
      where = state.Label(kDatabaseLabels[i].first) + " (" + state.Label(kDatabaseLabels[i].second) + ")";
    std::string lastError = "ありません";
    // The last error is shown only when its text is non-empty, prefixed by its local time;
    // otherwise the cell says "ありません".
    if (database.own && !database.own->lastError.empty())
      lastError = LocalTime(database.own->lastErrorAt) + " " + database.own->lastError;
    page += "<tr><th>" + Escaped(database.name) + "</th><td>" + Escaped(where) + "</td><td class=\"" +
            rowClass + "\">" + Escaped(words) + "</td><td class=\"error\">" + Escaped(lastError) +
            "</td></tr>\n";
  }
  page += "</table>\n";
}

constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}"
    "table{border-collapse:collapse}th,td{text-align:left;padding:2px 10px;vertical-align:top}"
    "th{font-weight:normal;color:#555;white-space:nowrap}td{color:#0000c0;font-weight:bold}"
    ".listening{color:#080}.stopped{color:#c00}"
    ".databases td{font-weight:normal}.databases td.listening,.databases td.stopped{font-weight:bold}"
    ".databases td.error{color:#222;max-width:40em}"
    ".upload{display:flex;gap:2em;align-items:flex-start}"
    "img{width:153px;height:106px;border:1px solid #aaa;object-fit:fill}"
    ".messages td{font-weight:normal;color:#222}.messages td:nth-child(2){white-space:nowrap}"
    ".messages tr.error td{color:#c00}.messages tr.warning td{color:#a60}"
    "footer{margin-top:2em;color:#777;font-size:.9em}";

}  // namespace

std::string StatusPage(const ServiceStatus::Snapshot& state,
                       const std::vector<data::DatabaseProbe>& databases,
                       const data::PictureRoot::Look& pictureRoot,
                       const std::vector<Journal::Entry>& messages, std::string_view pictureJpegBase64) {
  std::string page;
  // Reserving 8192 bytes plus the picture's length lets the page, including a large base64
  // picture, grow with few reallocations.
  page.reserve(8192 + pictureJpegBase64.size());
  page += "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(kStatusRefreshSeconds) + "\">\n";
  page +=
      "<title>褥瘡写真サーバーの状態</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  page += "<h1>褥瘡写真サーバーの状態</h1>\n";

  page += "<h2>サービス</h2>\n<table>\n";
  page += std::string("<tr><th>状態</th><td class=\"") +
          (state.listening ? "listening\">待ち受け中" : "stopped\">停止中") + "</td></tr>\n";
  // Port 0 shows an empty cell rather than "0".
  Row(page, "ポート", state.port ? std::to_string(state.port) : "");
  // The picture root cell takes the listening class only when Ready; any other state is styled as
  // stopped.
  page += std::string("<tr><th>保存先</th><td class=\"") +
          (pictureRoot.state == data::PictureRoot::State::Ready ? "listening" : "stopped") + "\">" +
          Escaped(data::PictureRoot::StateText(pictureRoot)) + "</td></tr>\n";
  page += "</table>\n";

  page += "<h2>データベース</h2>\n";
  DatabaseRows(page, state, databases);

  page += "<h2>設定</h2>\n<table>\n";
  LabelRows(page, state, kSettingsRows);
  page += "</table>\n";

  page += "<h2>最後の写真</h2>\n<div class=\"upload\">\n<table>\n";
  LabelRows(page, state, kUploadRows);
  // Result, client and time rows exist only after an upload; before that, only the labels are
  // shown.
  if (state.lastUpload) {
    Row(page, "結果：", ResultText(state.lastUpload->result));
    Row(page, "クライアント：", state.lastUpload->client);
    Row(page, "時間：", std::to_string(state.lastUpload->elapsed.count()) + " ms");
  }
  page += "</table>\n";
  // An empty picture string leaves out the img element entirely.
  if (!pictureJpegBase64.empty()) {
    page += "<img alt=\"最後の写真\" src=\"data:image/jpeg;base64,";
    page += pictureJpegBase64;
    page += "\">\n";
  }
  page += "</div>\n";

  page += "<h2>メッセージ</h2>\n";
  if (messages.empty()) {
    page += "<p>ありません</p>\n";
  } else {
    page += "<table class=\"messages\">\n";
    // Walks the messages from the back, so the vector's last entry becomes the first row.
    for (auto entry = messages.rbegin(); entry != messages.rend(); ++entry) {
      const std::string level = LevelClass(entry->level);
      // The level word follows the class string chosen by LevelClass, so the two always agree.
      const char* word = level == "error" ? "エラー" : level == "warning" ? "警告" : "情報";
      page += "<tr class=\"" + level + "\"><th>" + LocalTime(entry->time) + "</th><td>" + word + "</td><td>" +
              Escaped(entry->text) + "</td></tr>\n";
    }
    page += "</table>\n";
  }
  // The footer shows when the page was built, which tells the reader how fresh it is between
  // refreshes.
  page += "<footer>" + LocalTime(std::chrono::system_clock::now()) + " 現在。" +
          std::to_string(kStatusRefreshSeconds) + " 秒ごとに更新します。</footer>\n</body>\n</html>\n";
  return page;
}

}  // namespace ops
