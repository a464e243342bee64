#pragma once

#include <vector>

#include "data/Display.h"

namespace host {

// Hands everything the data module shows to each of several displays (the window, the journal, the status
// page), in the order they were given. Each of them returns at once, so this does too.
class DisplayFanOut : public data::Display {
 public:
  explicit DisplayFanOut(std::vector<data::Display*> displays) : displays_(std::move(displays)) {}

  void SetLabel(data::DisplayLabel label, const std::string& text) override {
    for (data::Display* display : displays_) display->SetLabel(label, text);
  }
  void ShowPicture(data::DisplayPicture picture) override {
    // Each display may keep the picture: all but the last get a copy.
    for (std::size_t i = 0; i + 1 < displays_.size(); ++i) displays_[i]->ShowPicture(picture);
    if (!displays_.empty()) displays_.back()->ShowPicture(std::move(picture));
  }
  void ShowMessage(const std::string& message) override {
    for (data::Display* display : displays_) display->ShowMessage(message);
  }
  void ShowFailure(const std::string& message) override {
    for (data::Display* display : displays_) display->ShowFailure(message);
  }
  void ShowWarning(const std::string& message) override {
    for (data::Display* display : displays_) display->ShowWarning(message);
  }
  void UploadFinished(const data::UploadRecord& upload) override {
    for (data::Display* display : displays_) display->UploadFinished(upload);
  }
  void PatientReadFinished(const data::PatientReadRecord& read) override {
    for (data::Display* display : displays_) display->PatientReadFinished(read);
  }
  void DatabaseCondition(const std::string& connection, const std::string& failure) override {
    for (data::Display* display : displays_) display->DatabaseCondition(connection, failure);
  }
  void DatabaseQueryFinished(std::string_view connection,
                             std::chrono::steady_clock::duration elapsed) override {
    for (data::Display* display : displays_) display->DatabaseQueryFinished(connection, elapsed);
  }

 private:
  const std::vector<data::Display*> displays_;
};

}  // namespace host
