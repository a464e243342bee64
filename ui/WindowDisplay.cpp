#include "ui/WindowDisplay.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "ui/ui_UBedsoreMainForm.h"

namespace ui {

namespace {

QLabel* LabelOf(Ui::T_BedsoreMainForm& controls, data::DisplayLabel label) {
  switch (label) {
    case data::DisplayLabel::ServerPath1:
      return controls.lServerPath1;
    case data::DisplayLabel::DatabaseName1:
      return controls.lDatabaseName1;
    case data::DisplayLabel::ServerPath2:
      return controls.lServerPath2;
    case data::DisplayLabel::DatabaseName2:
      return controls.lDatabaseName2;
    case data::DisplayLabel::SavePath:
      return controls.lSavePath;
    case data::DisplayLabel::PatientID:
      return controls.lPatientID;
    case data::DisplayLabel::Name:
      return controls.lName;
    case data::DisplayLabel::SatueiBunrui:
      return controls.lSatueiBunrui;
    case data::DisplayLabel::SatueiKubun:
      return controls.lSatueiKubun;
    case data::DisplayLabel::PictureName:
      return controls.lPictureName;
  }
  return nullptr;
}

}  // namespace

WindowDisplay::WindowDisplay(T_BedsoreMainForm& form) : form_(form) {}

void WindowDisplay::SetLabel(data::DisplayLabel label, const std::string& text) {
  QMetaObject::invokeMethod(
      &form_,
      [form = &form_, label, text = QString::fromStdString(text)] {
        if (QLabel* control = LabelOf(form->Controls(), label)) form->SetValueLabel(control, text);
        // A new upload's name: the result beside it is not yet known.
        if (label == data::DisplayLabel::PictureName) form->Controls().lUploadResult->clear();
      },
      Qt::QueuedConnection);
}

void WindowDisplay::ShowPicture(data::DisplayPicture picture) {
  QMetaObject::invokeMethod(
      &form_,
      [form = &form_, picture = std::move(picture)] {
        if (!picture.HoldsItsPixels()) return;
        const QImage image(picture.rgb.data(), picture.width, picture.height, picture.width * 3,
                           QImage::Format_RGB888);
        // The image control stretches the picture to its own size.
        form->Controls().Image1->setPixmap(QPixmap::fromImage(image.copy()));
      },
      Qt::QueuedConnection);
}

void WindowDisplay::UploadFinished(const data::UploadRecord& upload) {
  QMetaObject::invokeMethod(
      &form_, [form = &form_, upload] { form->ShowUploadResult(upload); }, Qt::QueuedConnection);
}

void WindowDisplay::ShowFailure(const std::string& message) {
  QMetaObject::invokeMethod(
      &form_, [form = &form_, message] { form->ListMessage(message); }, Qt::QueuedConnection);
}

void WindowDisplay::ShowMessage(const std::string& message) {
  QMetaObject::invokeMethod(
      &form_, [form = &form_, message] { form->ShowMessage(message); }, Qt::QueuedConnection);
}

}  // namespace ui
