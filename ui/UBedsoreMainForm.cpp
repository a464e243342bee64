#include "ui/UBedsoreMainForm.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QListWidget>
#include <QMessageBox>
#include <QPaintEvent>
#include <QShowEvent>
#include <algorithm>

#include "rtl/Exception.h"
#include "rtl/IntegerOr0.h"
#include "ui/UploadOutcome.h"
#include "ui/ui_UBedsoreMainForm.h"

namespace ui {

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
  setWindowIcon(ProgramIcon());
  ApplyFonts();
  FBoxes = std::make_unique<OperatorMessageBoxes>(*this, ui->Panel3->y());

  connect(ui->ButtonStart, &QPushButton::clicked, this,
          [this] { Guarded([this] { ButtonStartClick(); }, MessageKind::StartFailure); });
  connect(ui->ButtonStop, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonStopClick(); }); });
  // Return in the port field starts the service, as the start button would.
  connect(ui->EditPort, &QLineEdit::returnPressed, this, [this] {
    if (FState == ServiceState::Stopped) Guarded([this] { ButtonStartClick(); }, MessageKind::StartFailure);
  });
  FStopProgress.setInterval(250);
  connect(&FStopProgress, &QTimer::timeout, this, [this] { ShowServiceState(); });
  FEndBound.setSingleShot(true);
  connect(&FEndBound, &QTimer::timeout, this, [this] {
    FGaveUpWaiting = true;
    close();
  });
  // The idle handler runs each time the UI thread's event loop is about to wait for more events; nothing runs
  // it when nothing happens, unlike a 0 ms timer.
  connect(QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock, this,
          [this] { Guarded([this] { ApplicationEvents1Idle(); }); });

  Guarded([this] { FormCreate(); });
}

T_BedsoreMainForm::~T_BedsoreMainForm() {
  // A stop still running uses the service: it ends before the service goes.
  if (FStopping.valid()) FStopping.wait();
}

void T_BedsoreMainForm::ApplyFonts() {
  const QString family = WindowFontFamily();
  setFont(PixelFont(family, 11));
  ui->EditPort->setFont(PixelFont(family, 13));
  FitToText(ui->Label1, ui->Label1->sizeHint().height());
  ui->lServiceState->setFont(PixelFont(family, 13));
  ui->ListMessages->setFont(PixelFont(family, 11));
  ui->lUploadResult->setFont(PixelFont(family, 13, true));
  ui->lUploadResult->setTextFormat(Qt::PlainText);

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
void T_BedsoreMainForm::Guarded(Handler handler, MessageKind kind) {
  try {
    handler();
  } catch (const std::exception& failure) {
    ShowError(failure.what(), kind);
  }
}

void T_BedsoreMainForm::FormCreate() {
  FServer = std::make_unique<http::HttpServer>(FModuleClass);
  FormCLS();
}

void T_BedsoreMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restoring from the task bar is not showing the window again.
  if (event->spontaneous()) return;
  Guarded([this] { FormShow(); }, MessageKind::StartFailure);
}

void T_BedsoreMainForm::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // Boxes raised before the window was on the screen would have opened behind it; they wait until it is
  // painted for the first time, when the window manager has put it in its place.
  if (!FPainted) {
    FPainted = true;
    QMetaObject::invokeMethod(
        this, [this] { FBoxes->OwnerShown(); }, Qt::QueuedConnection);
  }
}

void T_BedsoreMainForm::closeEvent(QCloseEvent* event) {
  if (FState != ServiceState::Stopped && !FGaveUpWaiting) {
    // The window stays, showing that the service is stopping, until the connection threads have ended or the
    // bound has passed; then it closes for good.
    event->ignore();
    if (!FClosing) {
      FClosing = true;
      FEndDeadline = std::chrono::steady_clock::now() + kEndOfServiceBound;
      FEndBound.start(kEndOfServiceBound);
      if (FState == ServiceState::Listening) BeginStop();
      ShowServiceState();
    }
    return;
  }
  FEndBound.stop();
  FBoxes->CloseAll();
  event->accept();
}

bool T_BedsoreMainForm::EndService() {
  if (!FClosing) FEndDeadline = std::chrono::steady_clock::now() + kEndOfServiceBound;
  if (FState == ServiceState::Listening) BeginStop();
  if (FState == ServiceState::Stopping && FStopping.wait_until(FEndDeadline) != std::future_status::ready)
    return false;
  if (FState == ServiceState::Stopping) StopEnded();
  return true;
}

void T_BedsoreMainForm::FormShow() {
  StartServer();
}

void T_BedsoreMainForm::StartServer() {
  if (FState != ServiceState::Stopped) return;
  if (!FStartRefusal.empty()) throw rtl::Exception(FStartRefusal);
  FServer->ClearBindings();
  const QString portText = ui->EditPort->text();
  const std::int32_t port = rtl::ParseInteger(portText.toStdString());
  // The service keeps its port in 16 bits; a number outside them would silently become another port.
  if (port < 0 || port > 65535)
    throw rtl::EConvertError("'" + portText.toStdString() + "' はポート番号 (0〜65535) ではありません");
  FServer->SetDefaultPort(static_cast<std::uint16_t>(port));
  FServer->SetActive(true);
  FState = ServiceState::Listening;
  // Port 0 lets the system choose one: the field shows the port that clients have to use.
  ui->EditPort->setText(QString::number(FServer->ListeningPort()));
  // What the boxes of earlier failed starts reported is put right.
  FBoxes->Close(MessageKind::StartFailure);
  ShowServiceState();
}

void T_BedsoreMainForm::ButtonStartClick() {
  StartServer();
}

void T_BedsoreMainForm::ButtonStopClick() {
  if (FState == ServiceState::Listening) BeginStop();
}

void T_BedsoreMainForm::BeginStop() {
  // New connections are refused from here on. The requests being read or served (an upload still arriving)
  // are finished and answered, for up to the stop's bound; that wait, and the cut of what is left after it,
  // run beside the UI thread, which keeps answering and shows how many are left.
  FServer->StopListening();
  FState = ServiceState::Stopping;
  FStopDeadline = std::chrono::steady_clock::now() + kStopBound;
  FStopping = std::async(std::launch::async, [this] {
    // A request that a cut does not end either (a disk that hangs holds it) is waited for: the service can
    // only start again once its threads have ended. Closing the window does not wait for it (EndService).
    if (!FServer->StopAfterServing(kStopBound)) FServer->SetActive(false);
    QMetaObject::invokeMethod(
        this, [this] { StopEnded(); }, Qt::QueuedConnection);
  });
  FStopProgress.start();
  ShowServiceState();
}

void T_BedsoreMainForm::StopEnded() {
  if (FState != ServiceState::Stopping) return;
  FStopping.get();
  FStopProgress.stop();
  FServer->ClearBindings();
  FState = ServiceState::Stopped;
  ShowServiceState();
  if (FClosing) close();
}

void T_BedsoreMainForm::ShowServiceState() {
  QString text;
  if (FState == ServiceState::Stopping) {
    // The counts are kept for any thread to read, also while the stop runs on its own.
    const std::size_t left = FServer->Connections().open;
    const auto remaining =
        std::chrono::ceil<std::chrono::seconds>(FStopDeadline - std::chrono::steady_clock::now());
    const QString doing = FClosing ? QStringLiteral("終了中") : QStringLiteral("停止中");
    if (left == 0)
      text = doing + QStringLiteral(": 処理中の要求の終了を待っています…");
    else if (remaining.count() > 0)
      text =
          doing +
          QStringLiteral(": 処理中の要求 %1 件の終了待ち (最長あと %2 秒)").arg(left).arg(remaining.count());
    else
      text = doing + QStringLiteral(": 打ち切った要求 %1 件の終了待ち…").arg(left);
  } else if (FState == ServiceState::Listening) {
    text = QStringLiteral("ポート %1 で待ち受けています").arg(FServer->ListeningPort());
  } else {
    text = QStringLiteral("停止しています");
  }
  ui->lServiceState->setText(text);
}

void T_BedsoreMainForm::FormCLS() {
  for (QLabel* label : {ui->lPictureName, ui->lSatueiKubun, ui->lSatueiBunrui, ui->lName, ui->lPatientID})
    SetValueLabel(label, QString());
}

void T_BedsoreMainForm::ApplicationEvents1Idle() {
  // While a stop runs, the service belongs to the stopping thread: nothing here may be pressed.
  const bool stopped = FState == ServiceState::Stopped;
  const bool active = FState == ServiceState::Listening;
  // Only a change is written, so that an idle moment does not make more work for the next one.
  auto follow = [](QWidget* control, bool enabled) {
    if (control->isEnabled() != enabled) control->setEnabled(enabled);
  };
  follow(ui->ButtonStart, stopped);
  follow(ui->ButtonStop, active);
  follow(ui->EditPort, stopped);
}

void T_BedsoreMainForm::SetValueLabel(QLabel* label, const QString& text) {
  // Uploads put the client's own texts here: shown as written, never read as markup (a tag or an image).
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  FitToText(label, kLabelHeight);
}

void T_BedsoreMainForm::ShowError(const std::string& message, MessageKind kind) {
  if (FErrorCopy) FErrorCopy(message);
  FBoxes->Show(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
               QString::fromStdString(message), kind);
}

void T_BedsoreMainForm::ShowApplicationError(const std::exception& failure) {
  FBoxes->Show(QMessageBox::Critical, QStringLiteral("アプリケーションエラー"),
               QString::fromStdString(rtl::ClassNameOf(failure) + ": " + failure.what()), MessageKind::Other);
}

void T_BedsoreMainForm::ShowUploadResult(const events::Upload& upload) {
  const bool filed = upload.result == events::Upload::Result::OK;
  QLabel* result = ui->lUploadResult;
  result->setText(QString::fromStdString(UploadOutcomeText(upload)));
  // Cut at the window's edge when long; the whole text is in its tip.
  result->setToolTip(result->text());
  QPalette colour = result->palette();
  colour.setColor(QPalette::WindowText, filed ? QColor(0, 128, 0) : QColor(204, 0, 0));
  result->setPalette(colour);
  if (!filed && upload.result != events::Upload::Result::Cut) ui->Image1->clear();
}

void T_BedsoreMainForm::ListMessage(const std::string& message) {
  FMessages.Add(QString::fromStdString(message), QDateTime::currentDateTime());
  QListWidget* list = ui->ListMessages;
  list->clear();
  for (const MessageList::Row& row : FMessages.Rows()) {
    auto* item = new QListWidgetItem(MessageList::RowText(row), list);
    // The row is cut at the list's edge; the whole message is in its tip, and in the journal.
    item->setToolTip(QString(row.message));
  }
}

void T_BedsoreMainForm::ShowMessage(const std::string& message) {
  FBoxes->Show(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(),
               QString::fromStdString(message), MessageKind::Other);
}

}  // namespace ui
