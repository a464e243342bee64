#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "data/Display.h"

namespace testing_support {

// Records what the data module shows, in the order it is shown, from any thread.
class RecordingDisplay : public data::Display {
 public:
  struct LabelWrite {
    data::DisplayLabel label;
    std::string text;
    bool operator==(const LabelWrite&) const = default;
  };
  struct Picture {
    int width;
    int height;
  };
  struct Message {
    std::string text;
  };
  struct Warning {
    std::string text;
  };
  using Event = std::variant<LabelWrite, Picture, Message, data::PatientReadRecord, Warning>;

  void SetLabel(data::DisplayLabel label, const std::string& text) override {
    Record(LabelWrite{label, text});
  }
  void ShowPicture(data::DisplayPicture picture) override { Record(Picture{picture.width, picture.height}); }
  void ShowMessage(const std::string& message) override { Record(Message{message}); }
  void PatientReadFinished(const data::PatientReadRecord& read) override { Record(read); }
  void ShowWarning(const std::string& message) override { Record(Warning{message}); }
  void UploadFinished(const data::UploadRecord& upload) override {
    std::lock_guard lock(mutex_);
    uploads_.push_back(upload);
    uploadTold_.notify_all();
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<LabelWrite> LabelWrites() const { return Only<LabelWrite>(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (auto& message : Only<Message>()) texts.push_back(message.text);
    return texts;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> texts;
    for (auto& warning : Only<Warning>()) texts.push_back(warning.text);
    return texts;
  }
  std::vector<Picture> Pictures() const { return Only<Picture>(); }
  std::vector<data::PatientReadRecord> PatientReads() const { return Only<data::PatientReadRecord>(); }
  // The uploads told so far, once there are `count` (or after 10 s): an upload is told after its answer.
  std::vector<data::UploadRecord> Uploads(std::size_t count = 0) const {
    std::unique_lock lock(mutex_);
    uploadTold_.wait_for(lock, std::chrono::seconds(10), [&] { return uploads_.size() >= count; });
    return uploads_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    uploads_.clear();
  }

 private:
  void Record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  template <typename T>
  std::vector<T> Only() const {
    std::lock_guard lock(mutex_);
    std::vector<T> found;
    for (auto& event : events_)
      if (auto* item = std::get_if<T>(&event)) found.push_back(*item);
    return found;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable uploadTold_;
  std::vector<Event> events_;
  std::vector<data::UploadRecord> uploads_;
};

}  // namespace testing_support
