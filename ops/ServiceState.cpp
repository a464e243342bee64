/*
 * Keeps a copy of what the window shows (labels, picture, listening state and port, last upload,
 * failing database connections) and turns it into one status line. Every setter holds FMutex only
 * while writing FState. Setters whose change appears in the status line call Changed after the
 * lock is released, so the callback runs outside the lock. Readers go through Take, which copies
 * the whole state under the lock, so StatusLine formats one consistent copy and never reads a
 * half-updated state.
 */
#include "ops/ServiceState.h"

#include "ops/JournalDisplay.h"

namespace ops {

// Only the stored text changes; no Changed call follows, so a label write alone does not fire the
// callback.
void ServiceState::SetLabel(data::DisplayLabel label, const std::string& text) {
  std::lock_guard lock(FMutex);
  FState.labels[std::size_t(label)] = text;
}

// Replaces the picture without calling Changed, unlike the setters below.
void ServiceState::ShowPicture(data::DisplayPicture picture) {
  std::lock_guard lock(FMutex);
  FState.picture = std::move(picture);
}

void ServiceState::UploadFinished(const data::UploadRecord& upload) {
  {
    std::lock_guard lock(FMutex);
    FState.lastUpload = upload;
  }
  Changed();
}

void ServiceState::DatabaseCondition(const std::string& connection, const std::string& failure) {
  {
    std::lock_guard lock(FMutex);
    // An empty failure means the connection answers again: its entry is removed, so the map holds
    // only connections failing now. A repeated failure overwrites the earlier message.
    if (failure.empty())
      FState.failingDatabases.erase(connection);
    else
      FState.failingDatabases[connection] = failure;
  }
  Changed();
}

void ServiceState::Listening(std::uint16_t port) {
  {
    std::lock_guard lock(FMutex);
    FState.listening = true;
    FState.port = port;
  }
  Changed();
}

void ServiceState::Stopped() {
  {
    std::lock_guard lock(FMutex);
    FState.listening = false;
  }
  Changed();
}

ServiceState::Snapshot ServiceState::Take() const {
  std::lock_guard lock(FMutex);
  return FState;
}

std::string ServiceState::StatusLine() const {
  const Snapshot state = Take();
  using data::DisplayLabel;
  // Example: listening on port 8080 starts the line with "ポート 8080 で待ち受け中"; when not listening,
  // the port is left out.
  std::string line = state.listening ? "ポート " + std::to_string(state.port) + " で待ち受け中" : "停止中";
  line += "; DB " + state.Label(DisplayLabel::ServerPath1) + "/" + state.Label(DisplayLabel::DatabaseName1) +
          ", " + state.Label(DisplayLabel::ServerPath2) + "/" + state.Label(DisplayLabel::DatabaseName2);
  for (const auto& [connection, failure] : state.failingDatabases)
    line += "; DB " + connection + " 障害: " + OneLine(failure, 200);
  line += "; 保存先 " + state.Label(DisplayLabel::SavePath);
  // The picture part appears only once an upload has finished; its fields are read from the
  // labels, and only the result comes from the upload record.
  if (state.lastUpload) {
    line += "; 最後の写真 Patient_ID " + state.Label(DisplayLabel::PatientID) + ", 撮影分類 " +
            state.Label(DisplayLabel::SatueiBunrui) + ", 撮影区分 " + state.Label(DisplayLabel::SatueiKubun) +
            ", " + state.Label(DisplayLabel::PictureName) + " (" + ResultText(state.lastUpload->result) + ")";
  }
  return line;
}

}  // namespace ops
