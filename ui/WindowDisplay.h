#pragma once

#include <memory>
#include <string>
#include <vector>

#include "events/Events.h"
#include "events/WindowLabels.h"
#include "ui/UBedsoreMainForm.h"

namespace ui {

// Hands what the window shows of the service's events to the window's thread: the labels they write, the
// preview, the messages, the failures and each upload's outcome. Each event posts at most one call to the
// window and returns at once; calls posted to one object are delivered in the order they were posted, so one
// upload's writes arrive as it made them.
class WindowDisplay : public events::Sink {
 public:
  explicit WindowDisplay(T_BedsoreMainForm& form);

  void Publish(const events::Event& event) override;

 private:
  void WriteLabels(std::vector<events::LabelWrite> writes);
  void ShowPicture(std::shared_ptr<const imaging::RgbImage> picture);
  void ShowMessage(const std::string& message);
  void ListFailure(const std::string& message);
  void ShowUploadResult(const events::Upload& upload);

  T_BedsoreMainForm& form_;
};

}  // namespace ui
