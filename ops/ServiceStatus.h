#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "events/Events.h"
#include "events/WindowLabels.h"
#include "rtl/Mutex.h"

namespace ops {

// What the window would show, kept for those without a screen (systemd's status line, the status page): the
// labels, the last picture, whether the client service listens and on which port, the last upload's outcome
// and the database connections that fail, all taken from the service's events. Safe from any thread.
class ServiceStatus : public events::Sink {
 public:
  static constexpr std::size_t kLabelCount = events::kDisplayLabelCount;

  struct Snapshot {
    std::array<std::string, kLabelCount> labels;
    std::shared_ptr<const imaging::RgbImage> picture;
    bool listening = false;
    std::uint16_t port = 0;
    std::optional<events::Upload> lastUpload;
    // How each database connection that fails now fails, by connection name.
    std::map<std::string, std::string> failingDatabases;

    const std::string& Label(events::DisplayLabel label) const { return labels[std::size_t(label)]; }
  };

  // `changed` is called, outside the state's lock, after each change that the status line shows.
  explicit ServiceStatus(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

  void Publish(const events::Event& event) override;

  Snapshot Take() const;
  // One line of what the labels say: service state and port, databases and those that fail now, picture
  // root, last upload.
  std::string StatusLine() const;

 private:
  void UploadFinished(const events::Upload& upload);
  void DatabaseCondition(const events::DatabaseState& database);
  void Listening(std::uint16_t port);
  void Stopped();
  void Changed() const {
    if (changed_) changed_();
  }

  const std::function<void()> changed_;
  mutable rtl::Mutex mutex_;
  Snapshot state_ GUARDED_BY(mutex_);
};

}  // namespace ops
