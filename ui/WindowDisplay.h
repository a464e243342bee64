#pragma once

#include "data/Display.h"
#include "ui/UBedsoreMainForm.h"

namespace ui {

// Hands what the data module shows to the window's thread. Each call posts one event to the window and
// returns at once; events posted to one object are delivered in the order they were posted, so one upload's
// writes arrive as it made them.
class WindowDisplay : public data::Display {
 public:
  explicit WindowDisplay(T_BedsoreMainForm& form);

  void SetLabel(data::DisplayLabel label, const std::string& text) override;
  void ShowPicture(data::DisplayPicture picture) override;
  void ShowMessage(const std::string& message) override;
  void ShowFailure(const std::string& message) override;
  void UploadFinished(const data::UploadRecord& upload) override;

 private:
  T_BedsoreMainForm& form_;
};

}  // namespace ui
