#include "ops/ServiceStatus.h"

#include "ops/JournalDisplay.h"

namespace ops {

void ServiceStatus::SetLabel(data::DisplayLabel label, const std::string& text) {
  rtl::MutexLock lock(mutex_);
  state_.labels[std::size_t(label)] = text;
}

void ServiceStatus::ShowPicture(data::DisplayPicture picture) {
  rtl::MutexLock lock(mutex_);
  state_.picture = std::move(picture);
}

void ServiceStatus::UploadFinished(const data::UploadRecord& upload) {
  {
    rtl::MutexLock lock(mutex_);
    state_.lastUpload = upload;
  }
  Changed();
}

void ServiceStatus::DatabaseCondition(const std::string& connection, const std::string& failure) {
  {
    rtl::MutexLock lock(mutex_);
    if (failure.empty())
      state_.failingDatabases.erase(connection);
    else
      state_.failingDatabases[connection] = failure;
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
  using data::DisplayLabel;
  std::string line = state.listening ? "ポート " + std::to_string(state.port) + " で待ち受け中" : "停止中";
  line += "; DB " + state.Label(DisplayLabel::ServerPath1) + "/" + state.Label(DisplayLabel::DatabaseName1) +
          ", " + state.Label(DisplayLabel::ServerPath2) + "/" + state.Label(DisplayLabel::DatabaseName2);
  for (const auto& [connection, failure] : state.failingDatabases)
    line += "; DB " + connection + " 障害: " + OneLine(failure, 200);
  line += "; 保存先 " + state.Label(DisplayLabel::SavePath);
  if (state.lastUpload) {
    line += "; 最後の写真 Patient_ID " + state.Label(DisplayLabel::PatientID) + ", 撮影分類 " +
            state.Label(DisplayLabel::SatueiBunrui) + ", 撮影区分 " + state.Label(DisplayLabel::SatueiKubun) +
            ", " + state.Label(DisplayLabel::PictureName) + " (" + ResultText(state.lastUpload->result) + ")";
  }
  return line;
}

}  // namespace ops
