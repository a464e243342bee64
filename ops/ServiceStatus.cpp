/*
 * Acts as an events::Sink that folds the service's events into a Snapshot guarded by mutex_, for
 * viewers without a screen. Publish first applies any label writes the event carries, then
 * dispatches on the event's type with std::visit. Picture previews replace the picture. Upload,
 * database, start and stop events update their fields and then call Changed with the lock
 * released. Other event types change nothing. Take copies the whole snapshot under the lock, and
 * StatusLine builds its text from such a copy.
 */
#include "ops/ServiceStatus.h"

#include "ops/JournalDisplay.h"

namespace ops {

void ServiceStatus::Publish(const events::Event& event) {
  // Labels are written before the visit, so when an event both writes labels and finishes an
  // upload, the labels are already stored when UploadFinished calls Changed and StatusLine reads
  // them.
  if (const std::vector<events::LabelWrite> writes = events::LabelsWrittenBy(event); !writes.empty()) {
    rtl::MutexLock lock(mutex_);
    for (const events::LabelWrite& write : writes) state_.labels[std::size_t(write.label)] = write.text;
  }
  std::visit(
      events::Overloaded{[this](const events::UploadPreview& preview) {
                           rtl::MutexLock lock(mutex_);
                           state_.picture = preview.picture;
                         },
                         [this](const events::Upload& upload) { UploadFinished(upload); },
                         [this](const events::DatabaseState& database) { DatabaseCondition(database); },
                         [this](const events::ServiceStarted& started) { Listening(started.port); },
                         [this](const events::ServiceStopped&) { Stopped(); }, [](const auto&) {}},
      event);
}

void ServiceStatus::UploadFinished(const events::Upload& upload) {
  {
    rtl::MutexLock lock(mutex_);
    state_.lastUpload = upload;
  }
  Changed();
}

void ServiceStatus::DatabaseCondition(const events::DatabaseState& database) {
  {
    rtl::MutexLock lock(mutex_);
    // An empty failure clears the connection's entry, so failingDatabases holds only connections
    // failing now; a new failure overwrites the old message.
    if (database.failure.empty())
      state_.failingDatabases.erase(database.connection);
    else
      state_.failingDatabases[database.connection] = database.failure;
  }
  Changed();
}

void ServiceStatus::Listening(std::uint16_t port) {
  {
    rtl::MutexLock lock(mutex_);
    state_.listening = true;
    state_.port = port;
  }
  Changed();
}

void ServiceStatus::Stopped() {
  {
    rtl::MutexLock lock(mutex_);
    state_.listening = false;
  }
  Changed();
}

ServiceStatus::Snapshot ServiceStatus::Take() const {
  rtl::MutexLock lock(mutex_);
  return state_;
}

std::string ServiceStatus::StatusLine() const {
  const Snapshot state = Take();
  using events::DisplayLabel;
  // Example: after a ServiceStarted event with port 8080 the line begins "ポート 8080 で待ち受け中"; after
  // ServiceStopped the port is kept but not shown.
  std::string line = state.listening ? "ポート " + std::to_string(state.port) + " で待ち受け中" : "停止中";
  line += "; DB " + state.Label(DisplayLabel::ServerPath1) + "/" + state.Label(DisplayLabel::DatabaseName1) +
          ", " + state.Label(DisplayLabel::ServerPath2) + "/" + state.Label(DisplayLabel::DatabaseName2);
  // failingDatabases is a std::map, so failures appear sorted by connection name, whatever order
  // they were reported in.
  for (const auto& [connection, failure] : state.failingDatabases)
    line += "; DB " + connection + " 障害: " + OneLine(failure, 200);
  line += "; 保存先 " + state.Label(DisplayLabel::SavePath);
  // The last-picture part is added only after an Upload event; it shows the labels written for it
  // plus the record's result.
  if (state.lastUpload) {
    line += "; 最後の写真 Patient_ID " + state.Label(DisplayLabel::PatientID) + ", 撮影分類 " +
            state.Label(DisplayLabel::SatueiBunrui) + ", 撮影区分 " + state.Label(DisplayLabel::SatueiKubun) +
            ", " + state.Label(DisplayLabel::PictureName) + " (" + ResultText(state.lastUpload->result) + ")";
  }
  return line;
}

}  // namespace ops
