#include "host/UBedsoreMainForm.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMessageBox>
#include <QShowEvent>
#include <algorithm>

#include "host/ui_UBedsoreMainForm.h"
#include "rtl/Exception.h"
#include "rtl/IntegerOr0.h"

namespace host {

T_BedsoreMainForm* BedsoreMainForm = nullptr;

namespace {

constexpr int kLabelHeight = 19;

// Tahoma where the machine has it; otherwise a face with the Japanese glyphs that the scripts install.
QString WindowFontFamily() {
  for (const char* family : {"Tahoma", "IPAPGothic", "IPAGothic", "VL PGothic", "VL Gothic"})
    if (QFontDatabase::hasFamily(QString::fromLatin1(family))) return QString::fromLatin1(family);
  return QFont().family();
}

QFont PixelFont(const QString& family, int pixels, bool bold = false) {
  QFont font(family);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

void FitToText(QLabel* label, int height) {
  label->resize(label->sizeHint().width(), height);
}

void ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, owner);
  // Messages carry what clients sent (file names): shown as written, never read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Nothing waits for the operator: not the request that reported, nor the rest of start-up.
  box->setWindowModality(Qt::NonModal);
  box->show();
}

}  // namespace

T_BedsoreMainForm::T_BedsoreMainForm(http::WebModuleClass moduleClass, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::T_BedsoreMainForm>()), FModuleClass(moduleClass) {
  ui->setupUi(this);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(713, 252);
  move(271, 114);
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  ApplyFonts();

  connect(ui->ButtonStart, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonStartClick(); }); });
  connect(ui->ButtonStop, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonStopClick(); }); });
  // The idle handler runs each time the UI thread's event loop is about to wait for more events; nothing runs
  // it when nothing happens, unlike a 0 ms timer.
  connect(QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock, this,
          [this] { Guarded([this] { ApplicationEvents1Idle(); }); });

  Guarded([this] { FormCreate(); });
}

T_BedsoreMainForm::~T_BedsoreMainForm() = default;

void T_BedsoreMainForm::ApplyFonts() {
  const QString family = WindowFontFamily();
  setFont(PixelFont(family, 11));
  ui->EditPort->setFont(PixelFont(family, 13));
  FitToText(ui->Label1, ui->Label1->sizeHint().height());

  QPalette blue = palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  const std::pair<QLabel*, QLabel*> captionAndValue[] = {
      {ui->Label2, ui->lServerPath1},   {ui->Label3, ui->lDatabaseName1}, {ui->Label4, ui->lServerPath2},
      {ui->Label5, ui->lDatabaseName2}, {ui->Label6, ui->lSavePath},      {ui->Label9, ui->lPatientID},
      {ui->Label10, ui->lName},         {ui->Label11, ui->lSatueiBunrui}, {ui->Label12, ui->lSatueiKubun},
      {ui->Label13, ui->lPictureName}};
  // The places were chosen for Tahoma's narrow letters; another face is narrowed just enough that no caption
  // runs into its value.
  int stretch = 100;
  for (auto [caption, value] : captionAndValue) {
    const int room = value->x() - caption->x();
    const int width = QFontMetrics(PixelFont(family, 16)).horizontalAdvance(caption->text());
    if (width > room) stretch = std::min(stretch, 100 * room / width);
  }
  QFont captionFont = PixelFont(family, 16);
  captionFont.setStretch(stretch);
  for (auto [caption, value] : captionAndValue) {
    caption->setFont(captionFont);
    FitToText(caption, kLabelHeight);
    value->setFont(PixelFont(family, 16, true));
    value->setPalette(blue);
    FitToText(value, kLabelHeight);
  }
}

template <typename Handler>
void T_BedsoreMainForm::Guarded(Handler handler) {
  try {
    handler();
  } catch (const std::exception& failure) {
    ShowError(failure.what());
  }
}

void T_BedsoreMainForm::FormCreate() {
  FServer = std::make_unique<http::HttpServer>(FModuleClass);
  FormCLS();
}

void T_BedsoreMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restoring from the task bar is not showing the window again.
  if (!event->spontaneous()) Guarded([this] { FormShow(); });
}

void T_BedsoreMainForm::FormShow() {
  StartServer();
}

void T_BedsoreMainForm::StartServer() {
  if (FServer->Active()) return;
  FServer->ClearBindings();
  const QString portText = ui->EditPort->text();
  const std::int32_t port = rtl::ParseInteger(portText.toStdString());
  // The service keeps its port in 16 bits; a number outside them would silently become another port.
  if (port < 0 || port > 65535)
    throw rtl::EConvertError("'" + portText.toStdString() + "' はポート番号 (0〜65535) ではありません");
  FServer->SetDefaultPort(static_cast<std::uint16_t>(port));
  FServer->SetActive(true);
}

void T_BedsoreMainForm::ButtonStartClick() {
  StartServer();
}

void T_BedsoreMainForm::ButtonStopClick() {
  FServer->SetActive(false);
  FServer->ClearBindings();
}

void T_BedsoreMainForm::FormCLS() {
  for (QLabel* label : {ui->lPictureName, ui->lSatueiKubun, ui->lSatueiBunrui, ui->lName, ui->lPatientID})
    SetValueLabel(label, QString());
}

void T_BedsoreMainForm::ApplicationEvents1Idle() {
  const bool active = FServer && FServer->Active();
  // Only a change is written, so that an idle moment does not make more work for the next one.
  auto follow = [](QWidget* control, bool enabled) {
    if (control->isEnabled() != enabled) control->setEnabled(enabled);
  };
  follow(ui->ButtonStart, !active);
  follow(ui->ButtonStop, active);
  follow(ui->EditPort, !active);
}

void T_BedsoreMainForm::SetValueLabel(QLabel* label, const QString& text) {
  // Uploads put the client's own texts here: shown as written, never read as markup (a tag or an image).
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  FitToText(label, kLabelHeight);
}

void T_BedsoreMainForm::ShowError(const std::string& message) {
  if (FErrorCopy) FErrorCopy(message);
  ShowBox(this, QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
          QString::fromStdString(message));
}

void T_BedsoreMainForm::ShowApplicationError(const std::exception& failure) {
  ShowBox(this, QMessageBox::Critical, QStringLiteral("アプリケーションエラー"),
          QString::fromStdString(rtl::ClassNameOf(failure) + ": " + failure.what()));
}

void T_BedsoreMainForm::ShowMessage(const std::string& message) {
  ShowBox(this, QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(),
          QString::fromStdString(message));
}

}  // namespace host
