/*
 * Turns the service's events into changes on the main form by posting queued calls to the form's
 * own thread, so Publish never touches a control on the thread that raised the event. Publish
 * first posts the label writes the event implies, then the preview, a message, a listed failure or
 * an upload's result, chosen by the event's type. Events of other types change only their labels.
 * Each posted lambda holds its own copy of what it shows, because it runs after Publish has
 * returned.
 */
#include "ui/WindowDisplay.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "ui/ui_UBedsoreMainForm.h"

namespace ui {

namespace {

// Maps an event's label to its control on the form. A value outside the listed cases gives
// nullptr, and WriteLabels then writes nothing for it.
QLabel* LabelOf(Ui::T_BedsoreMainForm& controls, events::DisplayLabel label) {
  switch (label) {
    case events::DisplayLabel::ServerPath1:
      return controls.lServerPath1;
    case events::DisplayLabel::DatabaseName1:
      return controls.lDatabaseName1;
    case events::DisplayLabel::ServerPath2:
      return controls.lServerPath2;
    case events::DisplayLabel::DatabaseName2:
      return controls.lDatabaseName2;
    case events::DisplayLabel::SavePath:
      return controls.lSavePath;
    case events::DisplayLabel::PatientID:
      return controls.lPatientID;
    case events::DisplayLabel::Name:
      return controls.lName;
    case events::DisplayLabel::SatueiBunrui:
      return controls.lSatueiBunrui;
    case events::DisplayLabel::SatueiKubun:
      return controls.lSatueiKubun;
    case events::DisplayLabel::PictureName:
      return controls.lPictureName;
  }
  return nullptr;
}

}  // namespace

WindowDisplay::WindowDisplay(T_BedsoreMainForm& form) : form_(form) {}

void WindowDisplay::Publish(const events::Event& event) {
  // Labels are posted first, so one event's label writes run before the picture, message or result
  // posted for it.
  if (std::vector<events::LabelWrite> writes = events::LabelsWrittenBy(event); !writes.empty())
    WriteLabels(std::move(writes));
  std::visit(events::Overloaded{
                 [this](const events::UploadPreview& preview) { ShowPicture(preview.picture); },
                 [this](const events::OperatorMessage& message) {
                   // An operator message of any other kind posts nothing.
                   if (message.kind == events::OperatorMessage::Kind::Message)
                     ShowMessage(message.text);
                   else if (message.kind == events::OperatorMessage::Kind::Failure)
                     ListFailure(message.text);
                 },
                 [this](const events::RequestFailed& failed) { ListFailure(events::OperatorText(failed)); },
                 [this](const events::Upload& upload) { ShowUploadResult(upload); }, [](const auto&) {}},
             event);
}

void WindowDisplay::WriteLabels(std::vector<events::LabelWrite> writes) {
  QMetaObject::invokeMethod(
      &form_,
      [form = &form_, writes = std::move(writes)] {
        for (const events::LabelWrite& write : writes) {
          if (QLabel* control = LabelOf(form->Controls(), write.label))
            form->SetValueLabel(control, QString::fromStdString(write.text));
          // A new upload's name: the result beside it is not yet known.
          if (write.label == events::DisplayLabel::PictureName) form->Controls().lUploadResult->clear();
        }
      },
      Qt::QueuedConnection);
}

void WindowDisplay::ShowPicture(std::shared_ptr<const imaging::RgbImage> picture) {
  QMetaObject::invokeMethod(
      &form_,
      [form = &form_, picture = std::move(picture)] {
        if (!picture || !picture->HoldsItsPixels()) return;
        // The QImage wraps the buffer without owning it, at three bytes per pixel: a picture 640
        // pixels wide has 1920 bytes per row. copy() gives the pixmap data that does not depend on
        // the shared buffer.
        const QImage image(picture->rgb.data(), picture->width, picture->height, picture->width * 3,
                           QImage::Format_RGB888);
        // The image control stretches the picture to its own size.
        form->Controls().Image1->setPixmap(QPixmap::fromImage(image.copy()));
      },
      Qt::QueuedConnection);
}

void WindowDisplay::ShowUploadResult(const events::Upload& upload) {
  // The upload is captured by value, so its copy lives in the queued call until the form shows it.
  QMetaObject::invokeMethod(
      &form_, [form = &form_, upload] { form->ShowUploadResult(upload); }, Qt::QueuedConnection);
}

void WindowDisplay::ListFailure(const std::string& message) {
  QMetaObject::invokeMethod(
      &form_, [form = &form_, message] { form->ListMessage(message); }, Qt::QueuedConnection);
}

void WindowDisplay::ShowMessage(const std::string& message) {
  QMetaObject::invokeMethod(
      &form_, [form = &form_, message] { form->ShowMessage(message); }, Qt::QueuedConnection);
}

}  // namespace ui
