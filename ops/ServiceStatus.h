#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "data/Display.h"
#include "rtl/Mutex.h"

namespace ops {

// What the window would show, kept for those without a screen (systemd's status line, the status page): the
// labels, the last picture, whether the client service listens and on which port, and the last upload's
// outcome. The data module writes to it as a display; the service's starts and stops are told to it by the
// host. Safe from any thread.
class ServiceStatus : public data::Display {
 public:
  static constexpr std::size_t kLabelCount = std::size_t(data::DisplayLabel::PictureName) + 1;

  struct Snapshot {
    std::array<std::string, kLabelCount> labels;
    data::DisplayPicture picture;
    bool listening = false;
    std::uint16_t port = 0;
    std::optional<data::UploadRecord> lastUpload;
    // How each database connection that fails now fails, by connection name.
    std::map<std::string, std::string> failingDatabases;

    const std::string& Label(data::DisplayLabel label) const { return labels[std::size_t(label)]; }
  };

  // `changed` is called, outside the state's lock, after each change that the status line shows.
  explicit ServiceStatus(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

  void SetLabel(data::DisplayLabel label, const std::string& text) override;
  void ShowPicture(data::DisplayPicture picture) override;
  void ShowMessage(const std::string&) override {}
  void UploadFinished(const data::UploadRecord& upload) override;
  void DatabaseCondition(const std::string& connection, const std::string& failure) override;

  void Listening(std::uint16_t port);
  void Stopped();

  Snapshot Take() const;
  // One line of what the labels say: service state and port, databases and those that fail now, picture
  // root, last upload.
  std::string StatusLine() const;

 private:
  void Changed() const {
    if (changed_) changed_();
  }

  const std::function<void()> changed_;
  mutable rtl::Mutex mutex_;
  Snapshot state_ GUARDED_BY(mutex_);
};

}  // namespace ops
