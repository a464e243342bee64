/*
 * Publish turns each event into the label writes events::LabelsWrittenBy finds in it, plus at most
 * one Picture, Message, Warning or PatientRead, all appended in order to one list under mutex_.
 * Uploads go to a separate list and wake any thread blocked in Uploads. The readers copy under the
 * same lock, and Only<T> picks out one kind of entry in order.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "events/Events.h"
#include "events/WindowLabels.h"

namespace testing_support {

// Records what the data module publishes, in the order it is published, from any thread: the labels its
// events write (as the window would write them), its pictures, messages and warnings, its patient reads and
// uploads.
class RecordingDisplay : public events::Sink {
 public:
  using LabelWrite = events::LabelWrite;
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
  using Event = std::variant<LabelWrite, Picture, Message, events::PatientRead, Warning>;

  void Publish(const events::Event& event) override {
    // The label writes are recorded before the event's own entry, so an event with both shows its
    // labels first.
    for (LabelWrite& write : events::LabelsWrittenBy(event)) Record(std::move(write));
    std::visit(events::Overloaded{[this](const events::UploadPreview& preview) {
                                    // Only the picture's width and height are kept, so tests
                                    // compare sizes, not pixels.
                                    Record(Picture{preview.picture->width, preview.picture->height});
                                  },
                                  [this](const events::OperatorMessage& message) {
                                    if (message.kind == events::OperatorMessage::Kind::Warning)
                                      Record(Warning{message.text});
                                    else
                                      Record(Message{message.text});
                                  },
                                  [this](const events::PatientRead& read) { Record(read); },
                                  [this](const events::Upload& upload) {
                                    // Notifying while the lock is held wakes any Uploads call that
                                    // is waiting for its count to be reached.
                                    std::lock_guard lock(mutex_);
                                    uploads_.push_back(upload);
                                    uploadTold_.notify_all();
                                  },
                                  [](const auto&) {}},
               event);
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
  std::vector<events::PatientRead> PatientReads() const { return Only<events::PatientRead>(); }
  // The uploads told so far, once there are `count` (or after 10 s): an upload is told after its answer.
  std::vector<events::Upload> Uploads(std::size_t count = 0) const {
    std::unique_lock lock(mutex_);
    // With count 0 the predicate holds at once. If the count is never reached, whatever has
    // arrived is returned after 10 s. The predicate also covers spurious wakeups.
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

  // Mutable so that the const readers can lock, and Uploads can wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable uploadTold_;
  std::vector<Event> events_;
  std::vector<events::Upload> uploads_;
};

}  // namespace testing_support
